// The views over a real folder tree scanned by the folder walk, checked against
// figures the test computes itself from the file system. The walk counts a
// file's allocated blocks as its size on disk, so the figures are blocks too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "scan/drive_scan.h"
#include "views/dir_listing.h"
#include "views/locate.h"
#include "views/size_tree.h"
#include "views/support/view_fixture.h"
#include "views/top_files.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The blocks a file takes on disk, as du counts them.
uint64_t on_disk(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// On-disk bytes of the regular files below `p` (or of `p` itself), and of those above `min`.
// As du counts them: the files' blocks and, without a size filter, the
// folders' own, p's too (a location's own folder counts in its total).
uint64_t bytes_below(const fs::path& p, uint64_t min = 0) {
  if (fs::is_regular_file(fs::symlink_status(p))) {
    const uint64_t s = on_disk(p);
    return s > min || min == 0 ? s : 0;
  }
  uint64_t total = min == 0 && fs::is_directory(fs::symlink_status(p)) ? on_disk(p) : 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (min == 0 && e.is_directory() && !e.is_symlink()) total += on_disk(e.path());
    if (!e.is_regular_file()) continue;
    const uint64_t s = on_disk(e.path());
    if (min == 0 || s > min) total += s;
  }
  return total;
}

bool holds_a_file(const fs::path& p) {
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) return true;
  }
  return false;
}

class RealTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("vorlisk-views-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::mt19937 rng(12);
    const char* names[] = {"src", "Docs", "média", "build", "a", "B", "cache", "zeta"};
    // Folders three levels deep, files of many sizes, some empty branches.
    std::vector<fs::path> dirs{root};
    for (int level = 0; level < 3; ++level) {
      std::vector<fs::path> next;
      for (const fs::path& d : dirs) {
        const int n = 2 + rng() % 3;
        for (int k = 0; k < n; ++k) next.push_back(d / (std::string(names[rng() % 8]) + std::to_string(k)));
      }
      dirs.insert(dirs.end(), next.begin(), next.end());
      for (const fs::path& d : next) fs::create_directories(d);
    }
    int count = 0;
    for (const fs::path& d : dirs) {
      if (rng() % 4 == 0) continue;  // no files of its own
      const int n = rng() % 6;
      for (int k = 0; k < n; ++k) {
        std::ofstream(d / ("f" + std::to_string(count++) + ".dat")) << std::string(rng() % 70'000, 'x');
      }
    }
    fs::create_directories(root / "empty" / "deeper" / "deepest");
    std::ofstream(root / "top.txt") << "top";
    fs::create_directories(root / "zero-only");
    std::ofstream(root / "zero-only" / "nothing");  // 0 bytes: the folder is not empty
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  void SetUp() override {
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(root.string(), progress);
    ASSERT_TRUE(index.ok()) << index.error();
    h.add(1, std::move(index).value());
  }

  static fs::path root;
  Harness h;
};
fs::path RealTree::root;

TEST_F(RealTree, ListingMatchesTheDisk) {
  ViewContext ctx = h.context();
  Result<DirListing> listing = list_dir(ctx, {1});
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->path, root.string());
  EXPECT_EQ(listing->total, bytes_below(root));
  std::map<std::string, uint64_t> expected, got;
  for (const auto& e : fs::directory_iterator(root)) expected[e.path().filename().string()] = bytes_below(e.path());
  for (const ListItem& i : listing->items) got[i.name] = i.size;
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(std::is_sorted(listing->items.begin(), listing->items.end(),
                             [](const ListItem& a, const ListItem& b) { return a.size > b.size; }));
  // A folder found by its typed path lists the same as the disk, also under a filter.
  fs::path deep;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && e.path().parent_path().parent_path().parent_path() == root) deep = e.path();
  }
  ASSERT_FALSE(deep.empty());
  Result<LocatedPath> at = locate_path(h.volumes, deep.string() + "/");
  ASSERT_TRUE(at.ok()) << at.error();
  ListDirRequest req{1, *at->frn};
  req.filter.min_bytes = 30'000;
  Result<DirListing> filtered = list_dir(ctx, req);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->path, deep.string());
  EXPECT_EQ(filtered->total, bytes_below(deep, 30'000));
  expected.clear();
  got.clear();
  for (const auto& e : fs::directory_iterator(deep)) {
    if (uint64_t b = bytes_below(e.path(), 30'000)) expected[e.path().filename().string()] = b;
  }
  for (const ListItem& i : filtered->items) got[i.name] = i.size;
  EXPECT_EQ(got, expected);
}

TEST_F(RealTree, TreeLargestAndEmptyFolders) {
  ViewContext ctx = h.context();
  Result<SizeTreeNode> tree = dir_tree(ctx, {1, ROOT_FRN, 2, 64});
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->size, bytes_below(root));
  for (const SizeTreeNode& child : tree->children) {
    EXPECT_EQ(child.size, bytes_below(root / child.name)) << child.name;
    for (const SizeTreeNode& grandchild : child.children) {
      EXPECT_EQ(grandchild.size, bytes_below(root / child.name / grandchild.name)) << grandchild.name;
    }
  }
  std::vector<uint64_t> sizes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && on_disk(e.path()) > 0) sizes.push_back(on_disk(e.path()));
  }
  std::sort(sizes.rbegin(), sizes.rend());
  Result<std::vector<ResultRow>> top = top_files(h.volumes, 1, 10);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 10u);
  for (size_t k = 0; k < 10; ++k) {
    EXPECT_EQ((*top)[k].size, sizes[k]);
    EXPECT_EQ(on_disk((*top)[k].path), sizes[k]);
  }
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory() || holds_a_file(e.path())) continue;
    const fs::path parent = e.path().parent_path();
    if (parent == root || holds_a_file(parent)) expected.push_back(e.path().string());
  }
  std::sort(expected.begin(), expected.end());
  Result<std::vector<std::string>> empty = find_empty_dirs(h.volumes, h.parents, root.string(), *real_platform());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, expected);
  EXPECT_NE(std::find(expected.begin(), expected.end(), (root / "empty").string()), expected.end());
}

}  // namespace
}  // namespace vorlisk
