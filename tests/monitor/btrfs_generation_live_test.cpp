// A btrfs subvolume mounted alone (-o subvol=), where the feed's file-system
// mark fails with EXDEV, followed live by its generations as root, in a mount
// namespace of the test's own (gone with its child process): a change is found
// within the turn the monitor's clock gives, and random changes of every kind
// then leave the index equal to a fresh scan of the same tree. The tests wait
// for a turn after a marker file, never for a fixed time.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "monitor/folder_feed.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/live_feed.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::FeedRoute;
using testing::LiveFeed;

enum Outcome : int { OK = 0, NOT_GENERATION = 3, NOT_SETTLED = 4, DIFFERENT = 5, SCAN_FAILED = 6, TOO_LATE = 7,
                     NO_NAMESPACE = 77 };

class QuietLines final : public LineSink {
 public:
  void line(std::string_view text) override { if (std::getenv("VORLISK_TEST_LINES")) std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data()); }
};

// The subvolume mounted on `dir` in a new mount namespace, a location below
// it with a few entries, its scan, and the monitor started on it.
struct Subvolume {
  std::string root;
  // The monitor's platform searches btrfs trees; the scans walk the folders.
  std::shared_ptr<testing::TestPlatform> platform = std::make_shared<testing::TestPlatform>();
  std::shared_ptr<testing::TestPlatform> walker = std::make_shared<testing::TestPlatform>();
  std::unique_ptr<LiveFeed> feed;
  std::string mode;

  int start(const std::string& dir, const std::string& scratch) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return NO_NAMESPACE;
    }
    if (std::string why = testing::mount_scratch(testing::SCRATCH_BTRFS_SUBVOL, dir, scratch); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return NO_NAMESPACE;
    }
    platform->sink = std::make_shared<QuietLines>();
    platform->btrfs_reads = true;
    walker->sink = platform->sink;
    root = dir + "/loc";
    fs::create_directories(root + "/a/b");
    for (int i = 0; i < 100; ++i) std::ofstream(root + "/a/f" + std::to_string(i)) << std::string(i * 10, 'y');
    Result<VolumeIndex> scanned = testing::scan_location(root, walker);
    if (!scanned) return SCAN_FAILED;
    feed = std::make_unique<LiveFeed>(FeedRoute::DIRECT, root, std::move(*scanned), platform);
    mode = feed->started();
    if (mode != LIVE_MODE_GENERATION) {
      std::fprintf(stderr, "mode %s: %s\n", mode.c_str(), feed->reason().c_str());
      return NOT_GENERATION;
    }
    return OK;
  }

  int equals_fresh_scan() {
    Result<VolumeIndex> fresh = testing::scan_location(root, walker);
    if (!fresh) return SCAN_FAILED;
    return testing::print_row_differences(feed->rows(), testing::location_rows(*fresh)) ? DIFFERENT : OK;
  }
};

// The monitor's own turn (FolderFeedEnvironment::generation_every) and the
// time a search and its folders' listing take, on a loaded machine.
const auto FOUND_WITHIN = std::chrono::milliseconds(FolderFeedEnvironment{}.generation_every) * 2 +
                              std::chrono::seconds(4);

int found_in_time_run(const std::string& dir, const std::string& scratch) {
  Subvolume sv;
  if (int m = sv.start(dir, scratch); m != OK) return m;
  const Clock& clock = *real_clock();
  for (int step = 0; step < 3; ++step) {
    // A new file, a write to an old one, a removal: each found by itself.
    const auto made = clock.steady_now();
    const std::string marker = "found-" + std::to_string(step);
    if (step == 1) std::ofstream(sv.root + "/a/f5", std::ios::app) << "more";
    if (step == 2) fs::remove(sv.root + "/a/f7");
    std::ofstream(sv.root + "/" + marker) << "m";
    if (!sv.feed->settle(marker)) return NOT_SETTLED;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - made);
    std::fprintf(stderr, "change %d found in %lld ms\n", step, static_cast<long long>(took.count()));
    if (took > FOUND_WITHIN) return TOO_LATE;
    if (int c = sv.equals_fresh_scan(); c != OK) return c;
  }
  return OK;
}

int random_run(const std::string& dir, const std::string& scratch, const testing::RandomRun& run) {
  Subvolume sv;
  if (int m = sv.start(dir, scratch); m != OK) return m;
  testing::random_changes(sv.root, run.changes, run.seed);
  std::ofstream(sv.root + "/zz-marker") << "m";
  if (!sv.feed->settle("zz-marker")) return NOT_SETTLED;
  return sv.equals_fresh_scan();
}

std::string why_not() { return ::geteuid() == 0 ? "" : "the tree search and mounts need root"; }

int in_child(const std::function<int(const std::string&, const std::string&)>& body, testing::TempDir& tmp) {
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  return testing::run_in_child([&] { return body(dir, tmp.path()); }, std::chrono::minutes(3));
}

TEST(BtrfsGenerationLive, AChangeOnASubvolumeMountIsFoundWithinItsTurn) {
  if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir tmp;
  const int got = in_child(found_in_time_run, tmp);
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace, loop device or mkfs.btrfs here";
  EXPECT_EQ(got, OK);
}

// A quick run of the feed tests' full mix of changes (the long soak:
// VORLISK_FEED_SEEDS=50, each of 10,000 changes).
TEST(BtrfsGenerationLive, RandomChangesEqualAFreshScan) {
  if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
  std::vector<testing::RandomRun> runs = testing::random_change_runs(1);
  if (runs.size() == 1 && runs[0].changes == 3'000) runs[0].changes = 2'000;
  for (const testing::RandomRun& run : runs) {
    testing::TempDir tmp;
    const int got = in_child([&](const std::string& dir, const std::string& scratch) {
      return random_run(dir, scratch, run);
    }, tmp);
    if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace, loop device or mkfs.btrfs here";
    EXPECT_EQ(got, OK) << "seed " << run.seed << " (run it again: VORLISK_FEED_SEED=" << run.seed << ")";
  }
}

}  // namespace
}  // namespace vorlisk
