/*
 * Checks the nested size tree made for a folder, limited in depth and in children per node.
 * Requests go through a Harness context to dir_tree, and the returned nodes are inspected directly
 * or as JSON. Children come largest first, and those cut by the per-node limit survive as bytes in
 * "truncated". Filters, age colouring, looping parent links and outdated requests are covered as
 * well.
 */
#include "views/size_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// A failed request is reported here and yields an empty node, so a caller that indexes into
// children must check their number first.
SizeTreeNode tree(Harness& h, SizeTreeRequest req) {
  ViewContext ctx = h.context();
  Result<SizeTreeNode> out = dir_tree(ctx, req);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? std::move(out).value() : SizeTreeNode{};
}

// Counts levels below the node: 0 for a leaf, 1 for a node whose children are all leaves.
size_t depth_of(const SizeTreeNode& n) {
  size_t d = 0;
  for (const SizeTreeNode& c : n.children) d = std::max(d, 1 + depth_of(c));
  return d;
}

// A chain six folders deep, each holding one file, plus files of 0 bytes and an empty folder.
VolumeIndex chain() {
  std::vector<Entry> recs;
  for (Frn f = 100; f < 106; ++f) {
    // Each folder's parent is the number before it: 100 hangs under the root, 101 under 100, and
    // so on to 105.
    recs.push_back(dir(f, f == 100 ? ROOT_FRN : f - 1, "d" + std::to_string(f)));
    recs.push_back(file(f + 100, f, "f" + std::to_string(f), 10));
    recs.push_back(file(f + 200, f, "zero" + std::to_string(f), 0));
  }
  recs.push_back(dir(300, ROOT_FRN, "empty"));
  return make_index("C:", recs);
}

TEST(DirTree, DepthClamp) {
  Harness h;
  h.add(1, chain());
  // The requested depth is brought into the range 1 to 4: 0 becomes 1, 3 stays, and 9 becomes 4
  // although the chain goes deeper.
  for (auto [depth, levels] : std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {1, 1}, {3, 3}, {9, 4}}) {
    EXPECT_EQ(depth_of(tree(h, {1, ROOT_FRN, depth, 24})), levels) << "depth " << depth;
  }
}

TEST(DirTree, PerNodeClampAndTruncated) {
  std::vector<Entry> recs;
  for (int i = 0; i < 70; ++i) recs.push_back(file(100 + i, ROOT_FRN, "f" + std::to_string(i), 1 + i));
  Harness h;
  h.add(1, make_index("C:", recs));
  // The limit per node is brought into 4 to 64. With 70 files available, a request for 3 keeps 4
  // and a request for 100 keeps 64.
  for (auto [per, kept] : std::vector<std::pair<uint64_t, size_t>>{{0, 4}, {3, 4}, {4, 4}, {5, 5}, {100, 64}}) {
    EXPECT_EQ(tree(h, {1, ROOT_FRN, 1, per}).children.size(), kept) << "perNode " << per;
  }
  Harness six;
  six.add(1, make_index("C:", {dir(10, ROOT_FRN, "d"), file(20, 10, "a", 60), file(21, 10, "b", 50),
                                file(22, 10, "c", 40), file(23, 10, "e", 30), file(24, 10, "g", 20), file(25, 10, "h", 10)}));
  // Depth 2 is needed to see the files inside "d". Four of its six stay, 60 to 30, and the dropped
  // 20 + 10 give the truncated 30.
  const SizeTreeNode top = tree(six, {1, ROOT_FRN, 2, 4});
  ASSERT_EQ(top.children.size(), 1u);
  const SizeTreeNode& d = top.children[0];
  ASSERT_EQ(d.children.size(), 4u);
  EXPECT_EQ(d.children[0].size, 60u);
  EXPECT_EQ(d.children[3].size, 30u);
  EXPECT_EQ(d.truncated, 30u);
}

TEST(DirTree, TopNodeAndJson) {
  Harness h;
  h.add(1, make_index("C:", {dir(10, ROOT_FRN, "d", 77), file(20, 10, "a", 4, std::nullopt, 88), file(21, ROOT_FRN, "z", 0),
                              dir(11, ROOT_FRN, "nothing")}));
  // Children of 0 bytes are left out, the file "z" and the folder "nothing" alike, so "d" is the
  // root's one child in the JSON.
  const SizeTreeNode top = tree(h, {1, ROOT_FRN, 2, 4});
  std::string json;
  write_tree_node_json(json, top);
  EXPECT_EQ(json,
            R"({"frn":5,"name":"C:","is_dir":true,"size":4,"mtime_ms":0,"truncated":0,"children":[)"
            R"({"frn":10,"name":"d","is_dir":true,"size":4,"mtime_ms":77,"truncated":0,"children":[)"
            R"({"frn":20,"name":"a","is_dir":false,"size":4,"mtime_ms":88,"truncated":0,"children":[]}]}]})");
  // A folder on the deepest level has no children even when the index has some.
  const SizeTreeNode shallow = tree(h, {1, ROOT_FRN, 1, 4});
  // The depth limit does not feed "truncated": the 4 bytes below "d" are in its size, and
  // truncated counts children dropped by the per-node limit.
  ASSERT_EQ(shallow.children.size(), 1u);
  EXPECT_TRUE(shallow.children[0].children.empty());
  EXPECT_EQ(shallow.children[0].truncated, 0u);
  // Another top folder: its full path as the name.
  EXPECT_EQ(tree(h, {1, 10, 1, 4}).name, "C:\\d");
}

TEST(DirTree, FiltersAndAge) {
  Harness h;
  h.add(1, make_index("C:", {dir(10, ROOT_FRN, "big"), file(20, 10, "x", 2'000'000, std::nullopt, 500),
                              dir(11, ROOT_FRN, "small"), file(21, 11, "y", 1000, std::nullopt, 900)}));
  SizeTreeRequest req{1, ROOT_FRN, 2, 4};
  // x with 2,000,000 bytes is above the bound and y with 1000 is below it, so "small" is left with
  // 0 bytes and drops out.
  req.filter.min_bytes = 1'048'576;
  SizeTreeNode top = tree(h, req);
  ASSERT_EQ(top.children.size(), 1u);  // no passing file below "small"
  EXPECT_EQ(top.children[0].name, "big");
  EXPECT_EQ(top.size, 2'000'000u);
  req.filter = {};
  // With by_age a folder shows the time of the newest file below it, 500 and 900 here. The order
  // still follows size, so the older "big" comes first.
  req.by_age = true;
  top = tree(h, req);
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.children[0].mtime_ms, 500);
  EXPECT_EQ(top.children[1].mtime_ms, 900);
  EXPECT_EQ(top.size, 2'001'000u);
}

// A cycle of parent links below the top: every folder once, and the walk ends.
TEST(DirTree, CycleEnds) {
  Harness h;
  h.add(1, make_index("C:", {dir(10, 11, "a"), dir(11, 10, "b"), file(20, 10, "fa", 5), file(21, 11, "fb", 7),
                              dir(12, 12, "self"), file(22, 12, "g", 3)}));
  // Folder 10 contains 11, and 11 in turn contains 10. Depth 4 leaves room to meet 10 again below
  // 11, so its single appearance is due to the cycle check and not to the depth limit.
  const SizeTreeNode top = tree(h, {1, 10, 4, 64});
  std::vector<Frn> seen;
  std::function<void(const SizeTreeNode&)> visit = [&](const SizeTreeNode& n) {
    seen.push_back(n.frn);
    for (const SizeTreeNode& c : n.children) visit(c);
  };
  visit(top);
  // Sorted because the test is about which nodes appear and how often, not about their order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<Frn>{10, 11, 20, 21}));
  // The top folder names itself as parent and must not show up among its own children; the file is
  // all that remains.
  const SizeTreeNode self = tree(h, {1, 12, 4, 64});
  ASSERT_EQ(self.children.size(), 1u);
  EXPECT_EQ(self.children[0].frn, 22u);
}

TEST(DirTree, Errors) {
  Harness h;
  h.add(1, chain());
  ViewContext ctx = h.context();
  EXPECT_EQ(dir_tree(ctx, {2, ROOT_FRN, 3, 24}).error(), "volume not scanned");
  // The counter is raised after ctx was made, and the context must see the new value. A request
  // with generation 3 is then outdated, while one equal to the counter still runs.
  h.space_gen = 4;
  SizeTreeRequest req{1, ROOT_FRN, 3, 24};
  req.gen = 3;
  EXPECT_EQ(dir_tree(ctx, req).error(), "superseded");
  req.gen = 4;
  EXPECT_TRUE(dir_tree(ctx, req).ok());
}

}  // namespace
}  // namespace vorlisk
