// Scans, restores, forgets and listings from several threads at once, on small
// real folder trees: every location ends registered once, under one id, and the
// state stays readable throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "support/app_fixture.h"
#include "app/cache_store.h"
#include "app/registry.h"
#include "app/restore.h"
#include "app/runtime.h"
#include "scan/commands/scan_commands.h"
#include "index/roots.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

void make_tree(const fs::path& root, int files) {
  fs::create_directories(root / "sub" / "deeper");
  for (int i = 0; i < files; ++i) {
    std::ofstream(root / ("f" + std::to_string(i) + ".txt")) << std::string(static_cast<size_t>(i), 'x');
    std::ofstream(root / "sub" / ("g" + std::to_string(i))) << "y";
  }
  std::ofstream(root / "sub" / "deeper" / "leaf.bin") << "z";
}

TEST(RegistryConcurrencyTest, ScansRestoresAndForgetsInterleave) {
  testing::TempDataDir data;
  const fs::path trees = fs::path(data.path()) / "trees";
  std::vector<std::string> roots;
  for (int t = 0; t < 4; ++t) {
    roots.push_back((trees / ("t" + std::to_string(t))).string());
    make_tree(roots.back(), 5 + t);
  }
  // A root nested in t0: scanning it is refused once t0 is indexed, and t0's
  // registration absorbs it when it came first.
  const std::string nested = roots[0] + "/sub";

  auto sink = std::make_shared<testing::RecordingSink>();
  AppHandle app = testing::make_app(sink, nullptr, false, nullptr, data.data_dir());
  std::atomic<int> scans_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const std::string& path = (t == 3 && round == 0) ? nested : roots[static_cast<size_t>((t + round) % 4)];
        Result<std::string> r = scan_path(app, path);
        if (r.ok()) {
          ++scans_ok;
          nlohmann::json stats = nlohmann::json::parse(r.value());
          EXPECT_EQ(stats["live"], false);
        } else {
          EXPECT_EQ(r.error().rfind("COVERED|", 0), 0u) << r.error();
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) restore_cached_indexes(app);
  });
  threads.emplace_back([&] {
    for (VolumeId vol = 1; vol <= 6; ++vol) {
      (void)cmd_forget_volume(app.state(), vol, app.lines(), app.platform().environment().app_cache_dir());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      nlohmann::json rows = nlohmann::json::parse(cmd_list_indexed(app.state()));
      EXPECT_TRUE(rows.is_array());
      (void)has_caches(real_platform()->files(), data.data_dir());
    }
  });
  for (auto& t : threads) t.join();
  app.wait_background_threads();
  EXPECT_GT(scans_ok.load(), 0);

  // Every root at most once, every id distinct, nothing live for folders.
  std::vector<ScanStats> rows = list_scan_stats(app.state());
  std::set<VolumeId> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    ids.insert(rows[i].vol);
    EXPECT_FALSE(rows[i].live);
    for (size_t j = i + 1; j < rows.size(); ++j) EXPECT_FALSE(roots_equal(rows[i].root, rows[j].root));
  }
  EXPECT_EQ(ids.size(), rows.size());
  // A folder's scan starts its change feed; no monitor outlives its location.
  for (const auto& [vol, entry] : *app.state().monitors.lock()) EXPECT_TRUE(ids.contains(vol)) << vol;

  // A final scan of every top root leaves exactly these four, with their files.
  for (const std::string& root : roots) ASSERT_TRUE(scan_path(app, root).ok()) << root;
  app.wait_background_threads();
  rows = list_scan_stats(app.state());
  std::vector<std::string> listed;
  for (const ScanStats& row : rows) listed.push_back(row.root);
  EXPECT_EQ(listed, roots);
  for (size_t t = 0; t < rows.size(); ++t) {
    EXPECT_EQ(rows[t].files, 2 * (5 + t) + 1) << rows[t].root;
    EXPECT_EQ(rows[t].dirs, 2u) << rows[t].root;
  }
  std::vector<VolumeIndex> cached = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  EXPECT_EQ(cached.size(), 4u);
}

}  // namespace
}  // namespace vorlisk
