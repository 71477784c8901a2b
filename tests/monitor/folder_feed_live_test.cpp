// The file-system feed live, as root, on a tmpfs and on an ext4 image mounted
// in a mount namespace of the test's own (gone with its child process): random
// changes while the feed runs, then the index equals a fresh scan of the same
// tree, entry by entry. The tests wait for the feed to report itself drained
// after a last marker file, never for a fixed time.
#include "monitor/folder_feed.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "monitor/support/fake_location.h"
#include "platform/process_start.h"
#include "support/btrfs_image.h"
#include "support/ntfs_image.h"
#include "support/child_process.h"
#include "support/live_feed.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::FeedRoute;
using testing::LiveFeed;

class QuietLines final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (text.find("overflowed") != std::string_view::npos) overflow_lines.emplace_back(text);
  }
  std::vector<std::string> overflow_lines;

 private:
  std::mutex mutex_;
};

std::shared_ptr<testing::TestPlatform> quiet_platform(std::shared_ptr<QuietLines> lines) {
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->sink = std::move(lines);
  return platform;
}

enum Outcome : int { OK = 0, NOT_FEED = 3, NOT_SETTLED = 4, DIFFERENT = 5, SCAN_FAILED = 6, NO_OVERFLOW = 7,
                     ROOT_DIFFERS = 8, NOT_GROWN = 9,
                     NO_NAMESPACE = 77 };

// Mounts a scratch file system of `kind` on `dir` inside a new mount
// namespace (its image, if any, in `scratch`).
int mount_private(const std::string& kind, const std::string& dir, const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return NO_NAMESPACE;
  }
  if (std::string why = testing::mount_scratch(kind, dir, scratch); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return NO_NAMESPACE;
  }
  return OK;
}

// Whether the index of the feed equals a fresh scan (what differs goes to
// standard error).
int compare_with_fresh_scan(LiveFeed& feed, const std::string& root,
                            const std::shared_ptr<testing::TestPlatform>& platform) {
  Result<VolumeIndex> fresh = testing::scan_location(root, platform);
  if (!fresh) return SCAN_FAILED;
  return testing::print_row_differences(feed.rows(), testing::location_rows(*fresh)) ? DIFFERENT : OK;
}

int random_run(const std::string& kind, const std::string& dir, const std::string& scratch,
               const testing::RandomRun& run) {
  if (int m = mount_private(kind, dir, scratch); m != OK) return m;
  const std::string root = dir + "/loc";
  fs::create_directories(root + "/a/b");
  for (int i = 0; i < 200; ++i) std::ofstream(root + "/a/f" + std::to_string(i)) << std::string(i * 10, 'y');
  auto lines = std::make_shared<QuietLines>();
  auto platform = quiet_platform(lines);
  Result<VolumeIndex> scanned = testing::scan_location(root, platform);
  if (!scanned) return SCAN_FAILED;
  LiveFeed feed(FeedRoute::DIRECT, root, std::move(*scanned), platform);
  if (feed.started() != "feed") {
    std::fprintf(stderr, "feed: %s\n", feed.reason().c_str());
    return NOT_FEED;
  }
  testing::random_changes(root, run.changes, run.seed);
  std::ofstream(root + "/zz-marker") << "m";
  if (!feed.settle("zz-marker")) return NOT_SETTLED;
  return compare_with_fresh_scan(feed, root, platform);
}

std::string why_not_root() { return ::geteuid() == 0 ? "" : "the change feed and mounts need root"; }

// The reader falls thousands of events behind here, so most events are read
// when their entries have changed again: a folder's walk finds folders that the
// feed's copy holds elsewhere until their renames are read, or folders made in
// the place of the ones it listed; names of one file change their file, or are
// written and removed before their events are read; ext4 hands out the numbers
// of deleted files again; and so on. On ext4, pinned to two processors of a
// machine with a load of 11 to 25, 28 runs in a row passed (5 to 39 s each;
// about 6 s alone), and 60 runs with other seeds of the changes on every
// processor at a load of 12 to 19 (3 to 27 s). Each file system takes a few
// quick runs of other seeds here; VORLISK_FEED_SEEDS=50 is the long soak.
class FolderFeedLiveOn : public ::testing::TestWithParam<const char*> {};

TEST_P(FolderFeedLiveOn, RandomChangesEqualAFreshScan) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  for (const testing::RandomRun& run : testing::random_change_runs()) {
    testing::TempDir tmp;
    const std::string dir = tmp.path() + "/mnt";
    fs::create_directories(dir);
    const int got = testing::run_in_child([&] { return random_run(GetParam(), dir, tmp.path(), run); },
                                          std::chrono::minutes(4));
    if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace, loop device or mke2fs here";
    EXPECT_EQ(got, OK) << "seed " << run.seed << " (run it again: VORLISK_FEED_SEED=" << run.seed << ")";
  }
}

// A link's kind is its target's as a walk sees it now: links made before the
// folders they name (as `cp -a` copies them, in the order it lists them), and
// links whose target moves away or arrives later.
int links_run(const std::string& kind, const std::string& dir, const std::string& scratch) {
  if (int m = mount_private(kind, dir, scratch); m != OK) return m;
  const std::string root = dir + "/loc", source = dir + "/source";
  fs::create_directories(root + "/kept");
  fs::create_directories(source);
  for (int i = 0; i < 8; ++i) {  // links made before their targets in the source too
    fs::create_directory_symlink("d" + std::to_string(i), source + "/l" + std::to_string(i));
    fs::create_directories(source + "/d" + std::to_string(i) + "/in");
    fs::create_directory_symlink("../d" + std::to_string((i + 1) % 8), source + "/d" + std::to_string(i) + "/up");
  }
  fs::create_directories(root + "/kept/target");
  fs::create_directory_symlink("target", root + "/kept/to-target");
  auto lines = std::make_shared<QuietLines>();
  auto platform = quiet_platform(lines);
  Result<VolumeIndex> scanned = testing::scan_location(root, platform);
  if (!scanned) return SCAN_FAILED;
  LiveFeed feed(FeedRoute::DIRECT, root, std::move(*scanned), platform);
  if (feed.started() != "feed") {
    std::fprintf(stderr, "feed: %s\n", feed.reason().c_str());
    return NOT_FEED;
  }
  const std::string cp = testing::find_tool("cp");
  if (cp.empty()) return NO_NAMESPACE;
  Result<ProgramOutcome> copied = run_program_captured(cp, {"-a", source, root + "/copy"});
  if (!copied || copied->exit_code != 0) return SCAN_FAILED;
  // Each step's events are read before the next step: links read while
  // their targets are missing, then the targets made, moved and made again.
  for (int i = 0; i < 4; ++i) fs::create_directory_symlink("later" + std::to_string(i), root + "/link" + std::to_string(i));
  std::ofstream(root + "/marker-1") << "m";
  if (!feed.settle("marker-1")) return NOT_SETTLED;
  for (int i = 0; i < 4; ++i) fs::create_directories(root + "/later" + std::to_string(i) + "/x");
  fs::rename(root + "/kept/target", root + "/moved-target");  // the link's target goes
  fs::rename(root + "/copy/d3", root + "/elsewhere");          // and another's
  std::ofstream(root + "/marker-2") << "m";
  if (!feed.settle("marker-2")) return NOT_SETTLED;
  if (int c = compare_with_fresh_scan(feed, root, platform); c != OK) return c;
  fs::create_directories(root + "/kept/target/again");  // and the first comes back
  fs::rename(root + "/elsewhere", root + "/copy/d3");
  std::ofstream(root + "/zz-marker") << "m";
  if (!feed.settle("zz-marker")) return NOT_SETTLED;
  return compare_with_fresh_scan(feed, root, platform);
}

TEST_P(FolderFeedLiveOn, LinksToFoldersFollowTheirTargets) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  const int got = testing::run_in_child([&] { return links_run(GetParam(), dir, tmp.path()); }, std::chrono::minutes(2));
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace, loop device, mke2fs or cp here";
  EXPECT_EQ(got, OK);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FolderFeedLiveOn, ::testing::Values(testing::SCRATCH_TMPFS, testing::SCRATCH_EXT4),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The location's own folder takes blocks of its own on ext4, more as names
// are added to it: after the feed settles, the location's total is what du
// counts, and what a fresh scan counts.
uint64_t own_blocks(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

int own_folder_run(const std::string& dir, const std::string& scratch) {
  if (int m = mount_private(testing::SCRATCH_EXT4, dir, scratch); m != OK) return m;
  const std::string root = dir + "/loc";
  fs::create_directories(root + "/sub");
  std::ofstream(root + "/sub/f") << std::string(10'000, 'x');
  auto lines = std::make_shared<QuietLines>();
  auto platform = quiet_platform(lines);
  Result<VolumeIndex> scanned = testing::scan_location(root, platform);
  if (!scanned) return SCAN_FAILED;
  const uint64_t blocks_before = own_blocks(root);
  LiveFeed feed(FeedRoute::DIRECT, root, std::move(*scanned), platform);
  if (feed.started() != "feed") {
    std::fprintf(stderr, "feed: %s\n", feed.reason().c_str());
    return NOT_FEED;
  }
  // Names long enough that a few hundred fill several blocks of the folder.
  for (int i = 0; i < 400; ++i) std::ofstream(root + "/an-entry-with-a-name-long-enough-" + std::to_string(i)) << "z";
  std::ofstream(root + "/zz-marker") << "m";
  if (!feed.settle("zz-marker")) return NOT_SETTLED;
  if (own_blocks(root) <= blocks_before) return NOT_GROWN;
  Result<VolumeIndex> fresh = testing::scan_location(root, platform);
  if (!fresh) return SCAN_FAILED;
  const uint64_t live = feed.root_total(), du = testing::du_bytes(root).value_or(0),
                 scanned_again = fresh->folder_bytes(ROOT_FRN);
  if (live != du || live != scanned_again) {
    std::fprintf(stderr, "location total live %llu, du %llu, fresh scan %llu\n", static_cast<unsigned long long>(live),
                 static_cast<unsigned long long>(du), static_cast<unsigned long long>(scanned_again));
    return ROOT_DIFFERS;
  }
  return compare_with_fresh_scan(feed, root, platform);
}

TEST(FolderFeedLive, TheLocationsOwnFolderTakesMoreBlocksAndItsTotalFollows) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  if (testing::find_tool("du").empty()) GTEST_SKIP() << "no du here";
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  const int got = testing::run_in_child([&] { return own_folder_run(dir, tmp.path()); }, std::chrono::minutes(2));
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace, loop device or mke2fs here";
  EXPECT_EQ(got, OK);
}

// Holds the feed back while `files` new files are made, through the hook
// `hold` picks (the reader: before its first read of the kernel's queue; the
// applying: until the location is brought current), then lets it go: the
// location is read again, one line for each overflow met, and then equals a
// fresh scan. `reader_nice` (if given) gets the nice value of the reading thread.
enum class Hold { reader, applying };
int held_back_run(const std::string& dir, Hold hold, int files, size_t max_waiting_bytes,
                  std::atomic<int>* reader_nice = nullptr) {
  if (int m = mount_private(testing::SCRATCH_TMPFS, dir, ""); m != OK) return m;
  const std::string root = dir + "/loc";
  fs::create_directories(root + "/a");
  auto lines = std::make_shared<QuietLines>();
  auto platform = quiet_platform(lines);
  Result<VolumeIndex> scanned = testing::scan_location(root, platform);
  if (!scanned) return SCAN_FAILED;
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  bool first = true;
  const auto wait_open = [&] {
    std::unique_lock lock(gate);
    if (std::exchange(first, false)) opened.wait(lock, [&] { return open; });
  };
  const auto before_read = [&] {
    if (reader_nice) {
      errno = 0;
      reader_nice->store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    }
    if (hold == Hold::reader) wait_open();
  };
  const auto adjust = [&](FolderFeedEnvironment& env) {
    env.max_waiting_bytes = max_waiting_bytes;
    if (hold == Hold::applying) env.bring_current = wait_open;
  };
  LiveFeed feed(FeedRoute::DIRECT, root, std::move(*scanned), platform, before_read, adjust);
  if (feed.started() != "feed") return NOT_FEED;
  for (int i = 0; i < files; ++i) std::ofstream(root + "/a/f" + std::to_string(i)) << "z";
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  std::ofstream(root + "/zz-marker") << "m";
  if (!feed.settle("zz-marker")) return NOT_SETTLED;
  // One line for each overflow met.
  if (feed.reconciled() == 0 || lines->overflow_lines.size() != feed.reconciled()) return NO_OVERFLOW;
  return compare_with_fresh_scan(feed, root, platform);
}

// A reader that stops until more events wait than the kernel queues: the
// overflow is met, the location read again, and it equals a fresh scan.
TEST(FolderFeedLive, AnOverflowIsReconciledByReadingTheLocationAgain) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  // The kernel keeps 16,384 events and merges those of one name that wait
  // unread, so each new file counts one.
  const int got = testing::run_in_child(
      [&] { return held_back_run(dir, Hold::reader, 20'000, FolderFeedEnvironment{}.max_waiting_bytes); },
      std::chrono::minutes(4));
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(got, OK);
}

// The reader keeps up while the rest works in the background: it runs at the
// priority of the thread that starts the monitor, and when what it read and
// nobody applied yet passes the drain's bound, the location is read again as
// after the kernel's own overflow and equals a fresh scan.
TEST(FolderFeedLive, TheReaderKeepsItsPriorityAndItsBoundForcesAReadingAgain) {
  if (std::string why = why_not_root(); !why.empty()) GTEST_SKIP() << why;
  errno = 0;
  const int own_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (own_nice >= 19) GTEST_SKIP() << "this test runs at the background priority already";
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  fs::create_directories(dir);
  const int got = testing::run_in_child([&]() -> int {
    std::atomic<int> reader_nice{-100};
    // 64 KiB hold about 600 events.
    const int outcome = held_back_run(dir, Hold::applying, 5'000, 64 * 1024, &reader_nice);
    if (outcome == OK && reader_nice.load() != own_nice) {
      std::fprintf(stderr, "reader at nice %d, the monitor's starter at %d\n", reader_nice.load(), own_nice);
      return DIFFERENT;
    }
    return outcome;
  }, std::chrono::minutes(4));
  if (got == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(got, OK);
}

// Where the kernel takes no mark, the feed says why in one line and the index
// stays as scanned.
TEST(FolderFeedLive, NoMarkMeansOffWithAReason) {
  testing::TempDir tmp;
  const std::string root = tmp.path();
  std::ofstream(root + "/x") << "1";
  auto lines = std::make_shared<QuietLines>();
  auto platform = quiet_platform(lines);
  Result<VolumeIndex> scanned = testing::scan_location(root, platform);
  ASSERT_TRUE(scanned.ok());
  struct Refusing final : ChangeFeedAccess {
    Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view) const override {
      return make_error("no capability to watch a file system (needs root)");
    }
    std::optional<std::string> handle_of(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> folder_path(std::string_view, std::string_view) const override { return std::nullopt; }
    std::optional<DirEntryView> stat_entry(std::string_view, std::string_view) const override { return std::nullopt; }
  } refusing;
  testing::FakeLocation location(std::move(*scanned));
  std::string mode, reason;
  FolderFeedEnvironment env;
  env.monitor.platform = platform;
  env.access = &refusing;
  env.events.mode = [&](std::string_view m, std::string_view r) {
    mode = m;
    reason = r;
  };
  folder_feed_monitor(location, FolderFeedJob{1, root, std::make_shared<std::atomic<bool>>(false)}, env);
  EXPECT_EQ(mode, "off");
  EXPECT_EQ(reason, "no capability to watch a file system (needs root)");
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_EQ(location.read<uint64_t>([](const VolumeIndex& i) { return i.files; }), 1u);
}

}  // namespace
}  // namespace vorlisk
