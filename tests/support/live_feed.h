// A folder location followed live by its change feed, for the tests that make
// changes while it runs and then compare its index with a fresh scan of the
// same tree: the feed monitor, in this process (as root) or through the helper
// (as a member of its group), on a thread of its own with what it reports;
// random changes of every kind; the index as a table of rows to compare; and
// a scratch file system (tmpfs, or an ext4 image on a loop device) mounted in
// the test's own mount namespace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "index/volume_index.h"
#include "monitor/folder_feed.h"
#include "monitor/support/fake_location.h"
#include "support/test_platform.h"

namespace vorlisk::testing {

// How the location is followed: by the feed of this process (which needs
// root) or through the helper (HELPER_SOCKET_ENV names its socket).
enum class FeedRoute { DIRECT, HELPER };

class LiveFeed {
 public:
  // Starts following `root`, whose scan `index` is. `before_read` is called
  // before each read of a direct feed (a test stops the reader there);
  // `adjust` may change the direct feed's environment before it starts.
  LiveFeed(FeedRoute route, std::string root, VolumeIndex index, std::shared_ptr<TestPlatform> platform,
           std::function<void()> before_read = {}, std::function<void(FolderFeedEnvironment&)> adjust = {});
  ~LiveFeed();  // stops the feed and waits for its thread
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // Waits until the feed has started or given up; answers its mode ("feed",
  // "off"), or "error: " and the error the helper route ended with.
  std::string started();
  // Why the feed is off (its one line).
  std::string reason();
  // Waits until the index holds the file `marker` at the top of the root
  // (written by the caller after its changes) and a read after that found the
  // feed empty (or a turn of a location followed by its generations ended):
  // every change made before the marker is applied then. False when the feed
  // ended first, or when `bound` passed first (a run that would wait for ever
  // can say so and show what it holds).
  bool settle(const std::string& marker, std::chrono::milliseconds bound = std::chrono::minutes(10));
  // How many times a reconciliation after an overflow replaced the index.
  uint64_t reconciled();
  // The index as location_rows gives it.
  std::string rows();
  // The location's total: its own folder's blocks and everything below it.
  uint64_t root_total();

 private:
  FakeLocation location_;
  std::string root_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string mode_, reason_, error_;
  uint64_t drained_ = 0, reconciled_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// The location read from scratch, as its scan reads it.
Result<VolumeIndex> scan_location(const std::string& root, const std::shared_ptr<TestPlatform>& platform);

// One line per live entry, sorted by its path below the root (names in text
// form): "path<TAB>folder|file size N on disk N written N".
std::string location_rows(const VolumeIndex& index);

// Prints the first lines that differ between two tables of location_rows to
// standard error (a forked test body has no other way out) and answers
// whether any did.
bool print_row_differences(const std::string& live, const std::string& fresh);

// `count` random changes below `root`, the kinds a user makes: create, write
// more, truncate, overwrite keeping the size, rename a file across folders,
// rename or move a folder, mkdir, mkdir -p 5 to 50 deep with files on the
// way, delete a subtree, delete a file, chmod, symbolic links to files and
// folders, hard links, writes through one name of a file with others (also
// right after a folder on its path moved); 2% of the new names are not UTF-8.
// The paths are picked from a listing of the tree read again every 400
// changes, so some name what moved away meanwhile (a write to one makes a new
// file there).
void random_changes(const std::string& root, int count, uint32_t seed);

// The runs of random changes a test makes: a quick few of 3,000 changes, or
// as many runs of 10,000 as VORLISK_FEED_SEEDS says (the long soak:
// `VORLISK_FEED_SEEDS=50`), or the one run of 10,000 whose seed
// VORLISK_FEED_SEED names (to run a failing one again).
struct RandomRun {
  uint32_t seed = 0;
  int changes = 0;
};
std::vector<RandomRun> random_change_runs(size_t quick = 3);

// The scratch file systems a live test runs on.
inline constexpr const char* SCRATCH_TMPFS = "tmpfs";
inline constexpr const char* SCRATCH_EXT4 = "ext4";
// A btrfs image whose subvolume "sv" alone is mounted (-o subvol=sv), where a
// file-system mark of the feed fails with EXDEV.
inline constexpr const char* SCRATCH_BTRFS_SUBVOL = "btrfs-subvol";

// Mounts a fresh, empty file system of `kind` (SCRATCH_TMPFS, SCRATCH_EXT4: a
// 512 MiB image made in `scratch`, attached to a loop device that frees
// itself with the mount) on folder `dir`, mode 0755. Call it in a mount
// namespace of the test's own (unshare CLONE_NEWNS, "/" made private). ""
// or why it could not.
std::string mount_scratch(const std::string& kind, const std::string& dir, const std::string& scratch);

}  // namespace vorlisk::testing
