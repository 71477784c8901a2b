// The start-up restore: nested caches in either order, journal resumption only
// for elevated drive roots, a scan that finished first, and the lines and events.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_access.h"
#include "support/app_fixture.h"
#include "app/cache_store.h"
#include "app/registry.h"
#include "app/restore.h"
#include "app/runtime.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::make_index;
using testing::RecordingSink;
using testing::TempDataDir;

// Builds an index as if read back from a cache, with one file and one folder. The tests pass such
// indexes to restore_indexes in a chosen order, or save one and let restore_cached_indexes read it
// from the data folder. They then compare the recorded lines and events, the registered rows and
// the cache files left on disk. Order matters: an outer root that comes first covers a nested one,
// and one that comes later absorbs it.
VolumeIndex cached(std::string root, std::optional<JournalPosition> journal = std::nullopt) {
  VolumeIndex index = make_index(std::move(root), {{100, ROOT_FRN, "a.txt"}, {101, ROOT_FRN, "b", true}},
                                 METHOD_MFT);
  index.journal = journal;
  if (journal) index.usn_cursor = journal->next_usn;
  index.restored = true;
  index.elapsed_ms = 3;
  return index;
}

class RestoreTest : public ::testing::Test {
 protected:
  // The monitor callback notes its start and returns at once. It writes to the fixture from a
  // background thread, so a test that starts monitors waits for them before it reads started.
  AppHandle make(bool elevated) {
    return testing::make_app(
        sink,
        [this](AppHandle, MonitorStart start) {
          std::lock_guard lock(mutex);
          started.push_back(start);
        },
        elevated, lines, data.data_dir());
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void save(const VolumeIndex& index) { ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok()); }

  TempDataDir data;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<testing::RecordingLineSink> lines = std::make_shared<testing::RecordingLineSink>();
  std::mutex mutex;
  std::vector<MonitorStart> started;
};

TEST_F(RestoreTest, NoCachesNoLineNoEvent) {
  AppHandle app = make(false);
  restore_cached_indexes(app);
  std::string err = lines->take();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(cmd_list_indexed(app.state()), "[]");
}

TEST_F(RestoreTest, DriveFirstCoversAndDeletesTheFolderCache) {
  AppHandle app = make(false);
  // The list is passed in memory, so these files serve only to show which caches the restore keeps
  // and which it deletes.
  save(cached("C:"));
  save(cached("C:\\Users"));
  std::vector<VolumeIndex> list;
  list.push_back(cached("C:"));
  list.push_back(cached("C:\\Users"));
  restore_indexes(app, std::move(list));
  std::string err = lines->take();
  // With C: registered first, the folder is never registered: it gets a line and loses its cache,
  // but no event is sent for it.
  EXPECT_EQ(err,
            "[C:] restored from cache: 1 file, rebuilt in 3 ms\n"
            "[C:\\Users] cache covered by C: — removed\n");
  EXPECT_TRUE(fs::exists(*index_cache_path(data.data_dir(), "C:")));
  EXPECT_FALSE(fs::exists(*index_cache_path(data.data_dir(), "C:\\Users")));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "index-restored");
  EXPECT_EQ(events[0].payload,
            "{\"vol\":1,\"root\":\"C:\",\"files\":1,\"dirs\":1,\"total_bytes\":32,\"elapsed_ms\":3,"
            "\"method\":\"MFT\",\"live\":false,\"live_mode\":\"off\",\"live_reason\":\"no change journal\","
            "\"live_period_s\":0,\"restored\":true,\"scanned_ms\":null}");
}

TEST_F(RestoreTest, FolderFirstIsRestoredThenAbsorbed) {
  AppHandle app = make(false);
  save(cached("C:"));
  save(cached("C:\\Users"));
  std::vector<VolumeIndex> list;
  list.push_back(cached("C:\\Users"));
  list.push_back(cached("C:"));
  restore_indexes(app, std::move(list));
  std::string err = lines->take();
  EXPECT_EQ(err,
            "[C:\\Users] restored from cache: 1 file, rebuilt in 3 ms\n"
            "[C:\\Users] absorbed into C: (index + cache removed)\n"
            "[C:] restored from cache: 1 file, rebuilt in 3 ms\n");
  std::vector<std::string> names;
  for (auto& e : sink->events()) names.push_back(e.name);
  // The folder is announced as restored, then as removed when C: absorbs it, and only then is C:
  // announced.
  EXPECT_EQ(names, (std::vector<std::string>{"index-restored", "index-removed", "index-restored"}));
  EXPECT_FALSE(fs::exists(*index_cache_path(data.data_dir(), "C:\\Users")));
  EXPECT_TRUE(fs::exists(*index_cache_path(data.data_dir(), "C:")));
  auto rows = list_scan_stats(app.state());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].root, "C:");
  // C:\Users had taken id 1, which is not given out again after the absorption.
  EXPECT_EQ(rows[0].vol, 2u);
}

TEST_F(RestoreTest, JournalResumesOnlyForElevatedDriveRoots) {
  struct Case {
    const char* root;
    bool elevated;
    bool resumed;
  };
  const Case cases[] = {
      {"D:", false, false}, {"D:", true, true}, {"d:", true, true}, {"E:\\Photos", true, false}};
  for (const Case& c : cases) {
    // make hands the current sink to the app, so each case needs a fresh one, and an emptied
    // started, for its counts to be its own.
    sink = std::make_shared<RecordingSink>();
    started.clear();
    AppHandle app = make(c.elevated);
    std::vector<VolumeIndex> list;
    list.push_back(cached(c.root, JournalPosition{7, 1000}));
    restore_indexes(app, std::move(list));
    std::string err = lines->take();
    // Starts are recorded on a background thread, so the count below is final only after this
    // wait.
    app.wait_background_threads();
    std::string line = std::string("[") + c.root + "] restored from cache: 1 file, rebuilt in 3 ms" +
                       (c.resumed ? " (journal replay resumed)" : "") + "\n";
    EXPECT_EQ(err, line) << c.root << c.elevated;
    auto events = sink->named("index-restored");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload.find(c.resumed ? "\"live\":true" : "\"live\":false"), std::string::npos)
        << c.root << c.elevated;
    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), c.resumed ? 1u : 0u) << c.root << c.elevated;
    if (c.resumed) {
      // Holds for "d:" as well: the letter handed to the monitor is in upper case whatever the
      // root's spelling.
      EXPECT_EQ(started[0].letter, U'D');
      EXPECT_EQ(started[0].journal_id, 7u);
      EXPECT_EQ(started[0].start_usn, 1000u);
    }
  }
}

TEST_F(RestoreTest, ScanThatFinishedFirstWinsAndRestoredEqualRootIsReplaced) {
  AppHandle app = make(false);
  VolumeId scanned = register_volume(app.state(), make_index("c:")).vol;  // a fresh scan
  VolumeId restored = register_volume(app.state(), cached("D:")).vol;     // an earlier restore
  save(cached("C:"));
  std::vector<VolumeIndex> list;
  list.push_back(cached("C:"));
  // The root d: equals the earlier restored D:, so it replaces that index and keeps its id. C: in
  // the same list is skipped, because c: came from a scan and not from a cache.
  list.push_back(cached("d:"));
  restore_indexes(app, std::move(list));
  std::string err = lines->take();
  EXPECT_EQ(err, "[d:] restored from cache: 1 file, rebuilt in 3 ms\n");
  auto events = sink->named("index-restored");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find("\"vol\":" + std::to_string(restored) + ","), std::string::npos);
  EXPECT_TRUE(fs::exists(*index_cache_path(data.data_dir(), "C:"))) << "the skipped cache stays";
  auto volumes = app.state().volumes.lock();
  EXPECT_FALSE(volumes->at(scanned).restored);
  EXPECT_EQ(volumes->at(restored).root, "d:");
}

TEST_F(RestoreTest, RestoresFromFilesOnDisk) {
  AppHandle app = make(false);
  save(cached("/home/ann"));
  restore_cached_indexes(app);
  std::string err = lines->take();
  auto rows = list_scan_stats(app.state());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].root, "/home/ann");
  EXPECT_TRUE(rows[0].restored);
  EXPECT_EQ(rows[0].files, 1u);
  EXPECT_EQ(rows[0].method, "MFT");
  // Only the start of the line is compared, since the time here is measured while loading and not
  // the fixed 3 ms of cached().
  EXPECT_EQ(err.rfind("[/home/ann] restored from cache: 1 file, rebuilt in ", 0), 0u) << err;
}

}  // namespace
}  // namespace vorlisk
