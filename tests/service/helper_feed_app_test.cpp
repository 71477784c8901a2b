// The application's choice for a folder location when it is not elevated, as
// root on a tmpfs mounted in a child's own mount namespace, with a helper
// served by the child on a socket of its own: a helper that serves the
// account follows the location (the card says "feed", a change reaches the
// index, which then equals a fresh walk); a helper that cannot follow it
// leaves the location to the folder checks, and the card says so.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/folder_live.h"
#include "app/monitor_control.h"
#include "app/registry.h"
#include "monitor/commands/monitor_body.h"
#include "scan/commands/scan_commands.h"
#include "service/server/feed_hub.h"
#include "service/server/helper_server.h"
#include "support/child_process.h"
#include "support/index_compare.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum Outcome : int { OK = 0, NO_NAMESPACE = 77, NO_SERVER = 3, SCAN_FAILED = 4, WRONG_MODE = 5, NOT_CURRENT = 6 };

// A file-system feed that no file system gives.
struct RefusingFeeds final : ChangeFeedAccess {
  Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view) const override {
    return make_error("this file system cannot report changes");
  }
  std::optional<std::string> handle_of(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> folder_path(std::string_view, std::string_view) const override { return std::nullopt; }
  std::optional<DirEntryView> stat_entry(std::string_view, std::string_view) const override { return std::nullopt; }
};

LiveMode mode_of(const AppHandle& app) {
  const std::vector<ScanStats> rows = list_scan_stats(app.state());
  return rows.size() == 1 ? rows[0].live_mode : LiveMode::off;
}

// In the child: the helper on a socket below `dir`, a non-elevated
// application, a scan of `dir`/loc; the mode the card settles on, and (when
// it follows the feed) whether a change made then reaches the index.
int run(const std::string& dir, bool refusing) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) {
    return NO_NAMESPACE;
  }
  const std::string root = dir + "/loc";
  fs::create_directories(root + "/a/b");
  std::ofstream(root + "/a/one.txt") << "one";
  static const RefusingFeeds refusing_feeds;
  HelperServerOptions options;
  fs::create_directories(dir + "/run");
  fs::permissions(dir + "/run", fs::perms::owner_all);
  options.socket_path = dir + "/run/helper.sock";
  options.serve.platform = std::make_shared<testing::TestPlatform>();
  if (refusing) options.serve.feeds = std::make_shared<FeedHub>(refusing_feeds);
  Result<std::unique_ptr<HelperServer>> server = HelperServer::open(options);
  if (!server) {
    std::fprintf(stderr, "helper socket: %s\n", server.error().c_str());
    return NO_SERVER;
  }
  std::thread serving([&] { (*server)->serve(); });
  ::setenv(HELPER_SOCKET_ENV, options.socket_path.c_str(), 1);

  auto platform = std::make_shared<testing::TestPlatform>();
  platform->elevated = false;
  auto sink = std::make_shared<testing::RecordingSink>();
  AppOptions app_options;
  app_options.platform = platform;
  app_options.sink = sink;
  app_options.folder_checks = true;
  app_options.folder_feed = true;
  app_options.monitor_body = make_volume_monitor_body();
  AppHandle app = AppHandle::create(std::move(app_options));
  int outcome = OK;
  if (!scan_path(app, root).ok()) outcome = SCAN_FAILED;
  const LiveMode wanted = refusing ? LiveMode::revalidate : LiveMode::feed;
  // The card says what the monitor reported (each report is followed by an
  // "index-update" or comes before the first one).
  if (outcome == OK && !testing::wait_until([&] { return mode_of(app) == wanted; }, 2min)) outcome = WRONG_MODE;
  if (outcome == OK && !refusing) {
    size_t seen = sink->named("index-update").size();
    fs::create_directories(root + "/a/made/deeper");
    std::ofstream(root + "/a/made/deeper/new.bin") << std::string(5000, 'n');
    fs::rename(root + "/a/one.txt", root + "/a/b/uno.txt");
    const VolumeIndex fresh = testing::fresh_walk_index(root);
    const auto until = std::chrono::steady_clock::now() + 2min;
    std::vector<std::string> left{"not read yet"};
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      {
        auto volumes = app.state().volumes.lock();
        left = volumes->size() == 1 ? testing::index_differences(volumes->begin()->second, fresh)
                                    : std::vector<std::string>{"not one location"};
      }
      if (!left.empty()) seen = sink->wait_for_more("index-update", seen, 1s);
    }
    if (!left.empty()) {
      for (const std::string& d : left) std::fprintf(stderr, "%s\n", d.c_str());
      outcome = NOT_CURRENT;
    }
  }
  stop_all_monitors(app.state());
  app.wait_background_threads();
  (*server)->close();
  serving.join();
  return outcome;
}

class HelperFeedApp : public ::testing::TestWithParam<bool> {};

TEST_P(HelperFeedApp, NotElevatedTheLocationFollowsTheHelperOrTheFolderChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the change feed and mounts need root";
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  const bool refusing = GetParam();
  const int got = testing::run_in_child([&] { return run(dir, refusing); }, std::chrono::minutes(4));
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(got, OK);
}

INSTANTIATE_TEST_SUITE_P(Helper, HelperFeedApp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("RefusingHelper") : std::string("ServingHelper");
                         });

}  // namespace
}  // namespace vorlisk
