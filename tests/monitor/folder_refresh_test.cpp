// Re-listing folders of an index: after changes on the disk, the folders that
// changed are listed again and the index equals a fresh walk of the tree, entry
// by entry; nothing outside the listed folders is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "monitor/folder_refresh.h"
#include "monitor/support/fake_location.h"
#include "support/index_compare.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::FakeLocation;

void write_file(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

struct Tree {
  testing::TempDir dir;
  std::string root = dir.path();

  Tree() {
    const std::pair<const char*, size_t> files[] = {
        {"/docs/a.txt", 100}, {"/docs/b.txt", 5000}, {"/docs/old/deep/c.txt", 70000}, {"/keep/k.txt", 10}};
    for (const auto& [name, bytes] : files) {
      fs::create_directories(fs::path(root + name).parent_path());
      write_file(root + name, bytes);
    }
  }
};

Frn frn_of(FakeLocation& location, const std::string& path) {
  return location.read<Frn>([&](const VolumeIndex& index) { return find_path_frn(index, path).value_or(0); });
}

struct Refresh {
  FakeLocation location;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  MonitorJob job;
  MonitorState state{0, false, std::chrono::steady_clock::now()};
  RefreshMemory memory;

  explicit Refresh(const std::string& root) : location(testing::fresh_walk_index(root)) {
    job.vol = 1;
    job.stop = stop;
    job.root = root;
  }
  FolderRefreshResult run(const std::vector<Frn>& folders) {
    return refresh_folders(location, job, state, folders, MonitorEnvironment{}, memory);
  }
};

TEST(FolderRefresh, ChangedFoldersListedAgainEqualAFreshWalk) {
  Tree tree;
  const std::string& root = tree.root;
  Refresh refresh(root);
  const Frn docs = frn_of(refresh.location, root + "/docs");
  ASSERT_NE(docs, 0u);

  // In docs: a new file, a sparse file, a grown file, a deleted file, a renamed
  // one, a second name of a file, a vanished subtree and a new one; a name that
  // is not UTF-8; at the root a new file.
  write_file(root + "/docs/new.txt", 3000);
  { std::ofstream(root + "/docs/sparse.bin"); }
  fs::resize_file(root + "/docs/sparse.bin", uint64_t{1} << 30);
  write_file(root + "/docs/a.txt", 9000);
  fs::remove(root + "/docs/b.txt");
  write_file(root + "/docs/moved-from", 12);
  fs::rename(root + "/docs/moved-from", root + "/docs/moved-to");
  fs::create_hard_link(root + "/docs/a.txt", root + "/docs/a-again.txt");
  fs::remove_all(root + "/docs/old");
  fs::create_directories(root + "/docs/fresh/one/two");
  write_file(root + "/docs/fresh/one/two/f.txt", 40000);
  write_file(root + "/docs/fresh/g.txt", 1);
  write_file(root + "/docs/caf\xe9.txt", 5);
  write_file(root + "/top.txt", 77);

  const FolderRefreshResult result = refresh.run({docs, ROOT_FRN});
  EXPECT_FALSE(result.gone);
  EXPECT_GT(result.applied, 0u);
  VolumeIndex fresh = testing::fresh_walk_index(root);
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{});
  });

  // Nothing changed since: listing again changes nothing.
  const FolderRefreshResult again = refresh.run({docs, ROOT_FRN});
  EXPECT_EQ(again.applied, 0u);
}

TEST(FolderRefresh, AFolderThatBecameAFileAndBackIsReplaced) {
  Tree tree;
  const std::string& root = tree.root;
  Refresh refresh(root);
  fs::remove_all(root + "/keep");
  write_file(root + "/keep", 321);
  fs::rename(root + "/docs/a.txt", root + "/docs/a-dir");
  fs::remove(root + "/docs/a-dir");
  fs::create_directories(root + "/docs/a.txt/inner");
  refresh.run({ROOT_FRN, frn_of(refresh.location, root + "/docs")});
  VolumeIndex fresh = testing::fresh_walk_index(root);
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{});
  });
}

TEST(FolderRefresh, ChangesAreAnnouncedAsLiveChangesOfTheFolderLocation) {
  Tree tree;
  const std::string& root = tree.root;
  Refresh refresh(root);
  write_file(root + "/keep/n.txt", 10);
  refresh.state.last_emit = std::chrono::steady_clock::time_point{};
  refresh.run({frn_of(refresh.location, root + "/keep")});
  const std::vector<std::string> payloads = refresh.location.payloads_copy();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_NE(payloads[0].find("\"root\":\"" + root + "\""), std::string::npos) << payloads[0];
  // The new file and its folder's new time.
  EXPECT_NE(payloads[0].find("\"changes\":2"), std::string::npos) << payloads[0];
}

TEST(FolderRefresh, ABatchWorkedOutForAnOlderIndexIsNotApplied) {
  Tree tree;
  Refresh refresh(tree.root);
  MonitorBatch batch{{JournalDelete{frn_of(refresh.location, tree.root + "/keep"), true}}, 0, 1};
  ASSERT_TRUE(apply_monitor_batch(refresh.location, refresh.job, batch, refresh.state, MonitorEnvironment{}));
  EXPECT_TRUE(refresh.state.stale);
  EXPECT_NE(frn_of(refresh.location, tree.root + "/keep"), 0u);
}

}  // namespace
}  // namespace vorlisk
