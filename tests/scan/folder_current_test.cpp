// Folder locations kept current without a watch: while the application runs,
// rounds over the folders bring names created, removed and renamed into the
// index, and the location says it is checked; after a restart, a location
// restored from its cache brings itself current in the background and says so
// with "index-current". Both are compared with a fresh walk, entry by entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/folder_live.h"
#include "app/monitor_control.h"
#include "app/registry.h"
#include "app/restore.h"
#include "scan/commands/scan_commands.h"
#include "support/app_fixture.h"
#include "support/index_compare.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; the tests end as soon as the event comes.
constexpr auto BOUND = 120s;

void write_file(const fs::path& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'z'); }

AppHandle checking_app(std::shared_ptr<testing::RecordingSink> sink, std::optional<std::string> data_dir = {}) {
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->data_dir = std::move(data_dir);
  AppOptions options;
  options.platform = platform;
  options.sink = std::move(sink);
  options.folder_checks = true;
  return AppHandle::create(std::move(options));
}

std::vector<std::string> differences_now(const AppHandle& app, const VolumeIndex& fresh) {
  auto volumes = app.state().volumes.lock();
  if (volumes->size() != 1) return {"not one location"};
  return testing::index_differences(volumes->begin()->second, fresh);
}

void end_app(const AppHandle& app) {
  stop_all_monitors(app.state());
  app.wait_background_threads();
}

TEST(FolderChecks, NamesChangedWhileRunningReachTheIndexAndTheCardSaysChecked) {
  RevalidatePacing pacing;
  pacing.min_round = 100ms;
  set_revalidate_pacing(pacing);
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  write_file(root / "a" / "b" / "one.txt", 10);
  write_file(root / "a" / "two.txt", 20);
  auto sink = std::make_shared<testing::RecordingSink>();
  AppHandle app = checking_app(sink);
  ASSERT_TRUE(scan_path(app, root.string()).ok());

  const std::vector<ScanStats> rows = list_scan_stats(app.state());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].live_mode, LiveMode::revalidate);
  EXPECT_EQ(rows[0].live_period_s, 1u);
  EXPECT_NE(cmd_list_indexed(app.state()).find("\"live_mode\":\"revalidate\",\"live_reason\":\"\""),
            std::string::npos);

  size_t seen = sink->named("index-update").size();
  fs::remove(root / "a" / "two.txt");
  fs::create_directories(root / "a" / "made" / "deeper");
  write_file(root / "a" / "made" / "deeper" / "new.bin", 5000);
  fs::rename(root / "a" / "b" / "one.txt", root / "a" / "b" / "uno.txt");
  write_file(root / "three.txt", 30);
  const VolumeIndex fresh = testing::fresh_walk_index(root.string());
  std::vector<std::string> left = differences_now(app, fresh);
  const auto until = std::chrono::steady_clock::now() + BOUND;
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    seen = sink->wait_for_more("index-update", seen, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         until - std::chrono::steady_clock::now()));
    left = differences_now(app, fresh);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  end_app(app);
}

TEST(FolderChecks, ARestoredLocationIsCurrentWhenItSaysSo) {
  // No margin: the folders' status times (set with their old times below)
  // lie before the scan, so only the folders changed after it count as changed
  // and the others are brought current by the pass over every folder.
  RevalidatePacing pacing;
  pacing.margin = 0ms;
  set_revalidate_pacing(pacing);
  testing::TempDir dir;
  testing::TempDataDir data;
  const fs::path root = fs::canonical(dir.path());
  // 200 folders of 10 files, an hour old, so that only what changes later is new.
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d / 20)) / ("f" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) write_file(folder / ("file" + std::to_string(f)), 100 + f);
  }
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) fs::last_write_time(e.path(), old_time);
  for (const fs::directory_entry& e : fs::directory_iterator(root)) fs::last_write_time(e.path(), old_time);
  {
    AppHandle first = testing::make_app(nullptr, nullptr, false, nullptr, data.data_dir());
    ASSERT_TRUE(scan_path(first, root.string()).ok());
    first.wait_background_threads();  // the cache is saved
  }

  // While stopped: 100 folders get new, removed and renamed names; 1,000 files
  // in the other 100 folders change size and time, which their folders do not show.
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d / 20)) / ("f" + std::to_string(d));
    if (d % 2 == 0) {
      write_file(folder / "added", 7);
      fs::remove(folder / "file0");
      fs::rename(folder / "file1", folder / "renamed");
    } else {
      for (int f = 0; f < 10; ++f) write_file(folder / ("file" + std::to_string(f)), 5000 + f);
    }
  }
  fs::create_directories(root / "d3" / "brand-new" / "x");
  write_file(root / "d3" / "brand-new" / "x" / "y", 1);

  auto sink = std::make_shared<testing::RecordingSink>();
  AppHandle second = checking_app(sink, data.data_dir());
  restore_cached_indexes(second);
  ASSERT_TRUE(sink->wait_for("index-restored", BOUND));
  ASSERT_TRUE(sink->wait_for("index-current", BOUND)) << "the restored location never said it was current";
  const std::vector<testing::RecordedEvent> current = sink->named("index-current");
  EXPECT_NE(current[0].payload.find("\"root\":\"" + root.string() + "\""), std::string::npos) << current[0].payload;
  EXPECT_EQ(differences_now(second, testing::fresh_walk_index(root.string())), std::vector<std::string>{});
  end_app(second);
}

}  // namespace
}  // namespace vorlisk
