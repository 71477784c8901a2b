// Re-listing folders of an index: after changes on the disk, the folders that
// changed are listed again and the index equals a fresh walk of the tree, entry
// by entry; nothing outside the listed folders is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "monitor/folder_refresh.h"
#include "monitor/folder_revalidate.h"
#include "monitor/support/fake_location.h"
#include "support/index_compare.h"
#include "support/test_platform.h"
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

// The location's own folder takes more blocks as names fill it: listed again,
// it brings them to the location's total, as a fresh walk counts them.
TEST(FolderRefresh, TheLocationsOwnFolderBringsTheBlocksItTakesNow) {
  Tree tree;
  const std::string& root = tree.root;
  Refresh refresh(root);
  const auto own_blocks = [&] {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  };
  const uint64_t before = own_blocks();
  for (int i = 0; i < 400; ++i) write_file(root + "/an-entry-with-a-name-long-enough-" + std::to_string(i), 0);
  if (own_blocks() <= before) GTEST_SKIP() << "the file system of " << root << " gives folders no blocks of their own";
  refresh.run({ROOT_FRN});
  VolumeIndex fresh = testing::fresh_walk_index(root);
  ASSERT_EQ(fresh.root_alloc_size, own_blocks());
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{});
    EXPECT_EQ(index->root_alloc_size, fresh.root_alloc_size);
    EXPECT_EQ(index->folder_bytes(ROOT_FRN), fresh.folder_bytes(ROOT_FRN));
  });
  EXPECT_EQ(refresh.run({ROOT_FRN}).applied, 0u);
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


// The file pass stats the files of a folder by name and lists only a folder
// where that does not hold: each case is a change that a pass which trusted
// the folder's names (or sizes) would miss, made after the index was read.
struct FilePassCase {
  const char* what;
  std::function<void(const std::string& root)> change;
};

void PrintTo(const FilePassCase& c, std::ostream* os) { *os << c.what; }

class FilePass : public ::testing::TestWithParam<FilePassCase> {};

TEST_P(FilePass, FoldersWhoseNamesAreTheIndexsStillEqualAFreshWalk) {
  Tree tree;
  const std::string& root = tree.root;
  fs::create_hard_link(root + "/keep/k.txt", root + "/keep/k-again.txt");
  Refresh refresh(root);
  GetParam().change(root);
  const std::vector<Frn> folders = {frn_of(refresh.location, root + "/docs"), frn_of(refresh.location, root + "/keep"),
                                    frn_of(refresh.location, root + "/docs/old/deep")};
  const FolderRefreshResult result =
      refresh_files(refresh.location, refresh.job, refresh.state, folders, MonitorEnvironment{}, refresh.memory);
  EXPECT_FALSE(result.gone);
  const VolumeIndex fresh = testing::fresh_walk_index(root);
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{}) << GetParam().what;
  });
}

void set_mtime(const std::string& path, std::chrono::seconds back) {
  fs::last_write_time(path, fs::last_write_time(path) - back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilePass,
    ::testing::Values(
        FilePassCase{"a file rewritten with the same size, its time changed",
                     [](const std::string& root) {
                       write_file(root + "/docs/a.txt", 100);
                       set_mtime(root + "/docs/a.txt", std::chrono::seconds{3600});
                     }},
        FilePassCase{"a file grown in place", [](const std::string& root) { write_file(root + "/docs/b.txt", 90000); }},
        FilePassCase{"a file of two names grown through one of them",
                     [](const std::string& root) { write_file(root + "/keep/k-again.txt", 60000); }},
        FilePassCase{"a file removed after the folder's times were read",
                     [](const std::string& root) { fs::remove(root + "/docs/b.txt"); }},
        FilePassCase{"a file replaced by a folder with contents",
                     [](const std::string& root) {
                       fs::remove(root + "/docs/old/deep/c.txt");
                       fs::create_directories(root + "/docs/old/deep/c.txt/inside");
                       write_file(root + "/docs/old/deep/c.txt/inside/d.txt", 10);
                     }},
        FilePassCase{"a file replaced by a link to a folder",
                     [](const std::string& root) {
                       fs::remove(root + "/keep/k.txt");
                       fs::create_directory_symlink(root + "/docs", root + "/keep/k.txt");
                     }}),
    [](const ::testing::TestParamInfo<FilePassCase>& info) { return "case" + std::to_string(info.index); });

// The system's lister, counting the status calls by name, with a step run at
// the first of them: a change that comes in while the files are read.
class CountingLister final : public DirLister {
 public:
  std::function<void()> first;
  std::atomic<int> stat_calls{0};

  PathQuery query_path(const std::string& path) override { return system_dir_lister().query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    return system_dir_lister().list(path, follow_link, sink);
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    return system_dir_lister().list_at(place, follow_link, sink, keep);
  }
  std::optional<FolderTimes> folder_times(const std::string& path) override {
    return system_dir_lister().folder_times(path);
  }
  std::optional<uint32_t> stat_names(const FolderPlace& place, std::span<const std::string_view> names,
                                     const std::function<void(size_t, const DirEntryView&)>& sink) override {
    if (stat_calls.fetch_add(1) == 0 && first) first();
    return system_dir_lister().stat_names(place, names, sink);
  }
};

// A live change applied while the file pass reads the files (as a feed
// applies one) moves the index on: the pass applies what it read without
// reading the files again, and leaves the file that change touched to it.
TEST(FilePass, ALiveChangeMeanwhileCostsNoSecondRead) {
  Tree tree;
  const std::string& root = tree.root;
  Refresh refresh(root);
  CountingLister lister;
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->lister = &lister;
  MonitorEnvironment env;
  env.platform = platform;
  const Frn grown = frn_of(refresh.location, root + "/docs/a.txt");
  ASSERT_NE(grown, 0u);
  write_file(root + "/keep/k.txt", 4321);  // seen by the pass alone
  MonitorState feed_state{0, false, std::chrono::steady_clock::now()};
  lister.first = [&] {
    write_file(root + "/docs/a.txt", 9000);
    struct stat st {};
    ASSERT_EQ(stat((root + "/docs/a.txt").c_str(), &st), 0);
    const auto mtime_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    MonitorBatch feed{{JournalModified{.frn = grown,
                                       .size = 9000,
                                       .mtime_ms = mtime_ms,
                                       .alloc_size = static_cast<uint64_t>(st.st_blocks) * 512}}};
    ASSERT_TRUE(apply_monitor_batch(refresh.location, refresh.job, feed, feed_state, MonitorEnvironment{}));
    ASSERT_EQ(feed_state.changes, 1u);
  };
  const std::vector<Frn> folders = {frn_of(refresh.location, root + "/docs"), frn_of(refresh.location, root + "/keep")};
  const FolderRefreshResult result =
      refresh_files(refresh.location, refresh.job, refresh.state, folders, env, refresh.memory);
  EXPECT_FALSE(result.gone);
  EXPECT_EQ(lister.stat_calls.load(), 2) << "the files were read again";
  const VolumeIndex fresh = testing::fresh_walk_index(root);
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{});
  });
}

// The times of every folder, as the restore reads them before it chooses.
int64_t newest_folder_time(const std::string& root) {
  int64_t newest = 0;
  const auto times_of = [&](const std::string& path) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_CTIME, &sx) != 0) return;
    for (const auto& t : {sx.stx_mtime, sx.stx_ctime}) {
      newest = std::max<int64_t>(newest, static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
    }
  };
  times_of(root);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) times_of(e.path().string());
  }
  return newest;
}

// Waits until the file system stamps a change with a time after `ms`.
void wait_for_file_time_after(const std::string& dir, int64_t ms) {
  const std::string probe = dir + "/probe";
  for (;;) {
    write_file(probe, 1);
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, probe.c_str(), 0, STATX_CTIME, &sx), 0);
    if (static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000 + sx.stx_ctime.tv_nsec / 1'000'000 > ms) break;
    std::this_thread::yield();
  }
  fs::remove(probe);
}

// The whole restore: folders chosen by their times, then the file pass; a
// change that only a folder's status time shows is listed again.
TEST(Reconcile, ANameRemovedFromAFolderWhoseWriteTimeWasPutBackIsCaught) {
  Tree tree;
  const std::string& root = tree.root;
  testing::TempDir clock_dir;
  Refresh refresh(root);
  const int64_t read_at = newest_folder_time(root) + 1;
  wait_for_file_time_after(clock_dir.path(), read_at);
  const auto kept_time = fs::last_write_time(root + "/docs");
  fs::remove(root + "/docs/b.txt");
  fs::last_write_time(root + "/docs", kept_time);  // only its status time says it changed
  write_file(root + "/keep/k.txt", 4321);          // its folder's times say nothing
  const ReconcileResult done =
      reconcile_folders(refresh.location, refresh.job, MonitorEnvironment{}, read_at, std::chrono::milliseconds{0});
  EXPECT_FALSE(done.gone);
  EXPECT_EQ(done.folders_changed, 1u);
  const VolumeIndex fresh = testing::fresh_walk_index(root);
  refresh.location.locked([&](std::optional<VolumeIndex>& index) {
    EXPECT_EQ(testing::index_differences(*index, fresh), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace vorlisk
