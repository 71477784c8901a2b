// The file-system feed of a folder location as the application runs it, as
// root: a location scanned while its files change, and one restored from its
// cache, follow the feed ("feed" on the card) and end equal to a fresh walk,
// with the changes made before the feed's mark and those made after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/monitor_control.h"
#include "app/registry.h"
#include "app/restore.h"
#include "monitor/commands/monitor_body.h"
#include "scan/commands/scan_commands.h"
#include "support/app_fixture.h"
#include "support/index_compare.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; the tests end as soon as the index agrees.
constexpr auto BOUND = 60s;

void write_file(const fs::path& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'z'); }

// The system's listing, with a step run once right after the folder `after`
// was listed (a scan that meets changes while it walks).
class HookedLister final : public DirLister {
 public:
  std::string after;
  std::function<void()> step;

  PathQuery query_path(const std::string& path) override { return system_dir_lister().query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    const uint32_t got = system_dir_lister().list(path, follow_link, sink);
    listed(path);
    return got;
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    const uint32_t got = system_dir_lister().list_at(place, follow_link, sink, keep);
    listed(place.path);
    return got;
  }
  std::optional<FolderTimes> folder_times(const std::string& path) override {
    return system_dir_lister().folder_times(path);
  }

 private:
  void listed(const std::string& path) {
    if (path == after && step && !done_.exchange(true)) step();
  }
  std::atomic<bool> done_{false};
};

AppHandle feed_app(std::shared_ptr<testing::RecordingSink> sink, std::shared_ptr<testing::TestPlatform> platform) {
  platform->elevated = true;
  AppOptions options;
  options.platform = std::move(platform);
  options.sink = std::move(sink);
  options.monitor_body = make_volume_monitor_body();
  options.folder_feed = true;
  return AppHandle::create(std::move(options));
}

std::vector<std::string> differences_now(const AppHandle& app, const VolumeIndex& fresh) {
  auto volumes = app.state().volumes.lock();
  if (volumes->size() != 1) return {"not one location"};
  return testing::index_differences(volumes->begin()->second, fresh);
}

// Waits, by the pages' "index-update" events, until the index equals a fresh
// walk of `root`; answers what still differs at the bound.
std::vector<std::string> wait_equal(const AppHandle& app, testing::RecordingSink& sink, const std::string& root) {
  size_t seen = sink.named("index-update").size();
  const VolumeIndex fresh = testing::fresh_walk_index(root);
  std::vector<std::string> left = differences_now(app, fresh);
  const auto until = std::chrono::steady_clock::now() + BOUND;
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    seen = sink.wait_for_more("index-update", seen, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()));
    left = differences_now(app, fresh);
  }
  return left;
}

LiveMode live_mode_now(const AppHandle& app) {
  const std::vector<ScanStats> rows = list_scan_stats(app.state());
  return rows.size() == 1 ? rows[0].live_mode : LiveMode::off;
}

void end_app(const AppHandle& app) {
  stop_all_monitors(app.state());
  app.wait_background_threads();
}

std::string why_not_root() { return ::geteuid() == 0 ? "" : "the change feed needs root"; }

TEST(FolderFeedApp, ChangesMadeWhileTheScanWalksReachTheIndex) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "sub");
  fs::create_directories(root / "b");
  write_file(root / "a" / "grows.txt", 10);
  write_file(root / "a" / "gone.txt", 20);
  write_file(root / "a" / "sub" / "in.txt", 30);
  write_file(root / "b" / "stays.txt", 40);
  auto lister = std::make_shared<HookedLister>();
  // Once the walk has listed "a", everything in it changes: the walk does not
  // come back, and the feed's mark is not in place yet.
  lister->after = (root / "a").string();
  lister->step = [&] {
    write_file(root / "a" / "made-during.txt", 50);
    write_file(root / "a" / "grows.txt", 6000);
    fs::remove(root / "a" / "gone.txt");
    fs::rename(root / "a" / "sub", root / "a" / "renamed");
  };
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->lister = lister.get();
  auto sink = std::make_shared<testing::RecordingSink>();
  AppHandle app = feed_app(sink, platform);
  ASSERT_TRUE(scan_path(app, root.string()).ok());
  EXPECT_EQ(wait_equal(app, *sink, root.string()), std::vector<std::string>{});
  EXPECT_EQ(live_mode_now(app), LiveMode::feed);
  // And the feed follows what comes after.
  write_file(root / "b" / "after.txt", 70);
  EXPECT_EQ(wait_equal(app, *sink, root.string()), std::vector<std::string>{});
  end_app(app);
}

TEST(FolderFeedApp, ARestoredLocationFollowsTheFeedAfterBringingItselfCurrent) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  testing::TempDataDir data;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  write_file(root / "a" / "one.txt", 10);
  write_file(root / "a" / "b" / "two.txt", 20);
  fs::create_directories(root / "keep");
  write_file(root / "keep" / "same-size.txt", 50);
  write_file(root / "keep" / "old-name.txt", 60);
  {
    AppHandle first = testing::make_app(nullptr, nullptr, false, nullptr, data.data_dir());
    ASSERT_TRUE(scan_path(first, root.string()).ok());
    first.wait_background_threads();  // the cache is saved
  }
  // While stopped: a name made and one removed, writes that keep their
  // folders' times (one keeps the size too), a rename, a new subtree.
  write_file(root / "a" / "while-stopped.txt", 30);
  fs::remove(root / "a" / "one.txt");
  write_file(root / "a" / "b" / "two.txt", 2000);
  write_file(root / "keep" / "same-size.txt", 50);
  fs::rename(root / "keep" / "old-name.txt", root / "keep" / "new-name.txt");
  fs::create_directories(root / "new" / "deep");
  write_file(root / "new" / "deep" / "y.txt", 70);

  auto platform = std::make_shared<testing::TestPlatform>();
  platform->data_dir = data.data_dir();
  auto sink = std::make_shared<testing::RecordingSink>();
  AppHandle second = feed_app(sink, platform);
  restore_cached_indexes(second);
  ASSERT_TRUE(sink->wait_for("index-restored", BOUND));
  ASSERT_TRUE(sink->wait_for("index-current", BOUND)) << "the restored location never said it was current";
  EXPECT_EQ(live_mode_now(second), LiveMode::feed);
  EXPECT_EQ(wait_equal(second, *sink, root.string()), std::vector<std::string>{});
  // After the restore the feed brings each change.
  write_file(root / "a" / "b" / "after-restore.txt", 40);
  fs::rename(root / "a" / "b", root / "a" / "c");
  EXPECT_EQ(wait_equal(second, *sink, root.string()), std::vector<std::string>{});
  end_app(second);
}

}  // namespace
}  // namespace vorlisk
