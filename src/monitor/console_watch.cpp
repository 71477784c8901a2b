/*
 * Follows a scanned drive or folder from the console for a set time, applying changes to the
 * caller's index and printing a line for each. The drive watch runs wholly on the calling thread,
 * looping read, resolve, apply and print. The folder watch hands the index, wrapped in a
 * ConsoleLocation, to a second thread that runs the change feed or the folder checks, while the
 * calling thread keeps time. Two atomic flags join them: `stop` asks the follower to end, `ended`
 * says it has.
 */
#include "monitor/console_watch.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "index/journal_changes.h"
#include "mft/mft_reader.h"
#include "mft/journal_batch.h"
#include "monitor/folder_feed.h"
#include "monitor/folder_revalidate.h"
#include "platform/user_environment.h"

namespace vorlisk {
namespace {

// The console's own index behind the interface the monitors reach a location
// through; nothing else reads it while the watch runs, and no page listens.
class ConsoleLocation final : public MonitoredVolume {
 public:
  ConsoleLocation(VolumeIndex& index, std::ostream& out) : index_(index), out_(out) {}
  // The true answer means the location still exists: the index is held by reference and cannot go
  // away during the watch. The mutex is not recursive, so `fn` must not call with_index again.
  bool with_index(const std::function<void(VolumeIndex&)>& fn) override {
    std::lock_guard<std::mutex> hold(lock_);
    fn(index_);
    return true;
  }
  // replace_location_index calls this from inside with_index, so taking `lock_` here would
  // deadlock.
  void emit_update(std::string_view) override {}
  bool take_change_line(std::string_view line) override {
    out_ << "  " << line << "\n" << std::flush;
    ++printed_;
    return true;
  }
  uint64_t printed() const { return printed_; }

 private:
  std::mutex lock_;
  VolumeIndex& index_;
  std::ostream& out_;
  uint64_t printed_ = 0;  // under lock_
};

std::string watching_line(std::string_view target, std::chrono::milliseconds duration) {
  // The cast drops part seconds: 15000 ms prints as 15, 1500 ms as 1.
  return fmt::format("Watching {}: for {} s — create/rename/delete files now...\n", target,
                     std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

Result<uint64_t> watch_journal_console(VolumeIndex& index, char letter, std::ostream& out, std::ostream& err,
                                       const ConsoleWatchEnvironment& env) {
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  Result<VolumeHandle> opened = open_volume(platform.volumes(), static_cast<unsigned char>(letter));
  if (!opened) {
    err << fmt::format("ERROR: {}\n", opened.error());
    return std::move(opened).take_error();
  }
  VolumeHandle volume = std::move(*opened);
  out << watching_line(std::string(1, letter), env.duration) << std::flush;
  const uint64_t journal_id = index.journal ? index.journal->journal_id : 0;
  uint64_t cursor = index.journal ? index.journal->next_usn : 0;
  std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
  uint64_t applied = 0;
  const Clock& clock = env.clock ? *env.clock : *real_clock();
  const auto start = clock.steady_now();
  // The journal is read at least once, so what it held when the watch began is
  // shown however late this thread gets to run.
  do {
    auto raw = read_journal_batch(volume, journal_id, cursor, buffer);
    // A failed read ends the watch without a count, but batches applied earlier stay in `index`.
    if (!raw) {
      err << fmt::format("watch error: {}\n", raw.error());
      return std::move(raw).take_error();
    }
    // In a do-while, `continue` goes to the time test, so an idle journal still lets the watch
    // end.
    if (raw->empty()) continue;
    std::vector<JournalChange> changes = resolve_journal_changes(std::move(*raw), volume);
    applied += apply_journal_changes(index, changes, [&out](std::string line) { out << "  " << line << "\n"; });
    out.flush();
  } while (clock.steady_now() - start < env.duration);
  return applied;
}

uint64_t watch_folder_console(VolumeIndex& index, std::ostream& out, const ConsoleWatchEnvironment& env) {
  const std::shared_ptr<const Platform> platform = env.platform ? env.platform : real_platform();
  const std::shared_ptr<const Clock> clock = env.clock ? env.clock : real_clock();
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string root = index.root;
  const int64_t since = env.scan_began_ms != 0 ? env.scan_began_ms : index.read_at_ms;
  ConsoleLocation location(index, out);
  MonitorEnvironment monitor{platform, {}, clock};
  const MonitorJob job{0, '?', 0, 0, stop, root};
  const auto announce = [&] { out << watching_line(root, env.duration) << std::flush; };
  std::atomic<bool> ended{false};
  const auto follow = [&] {
    // Set only when the monitor reports the feed mode, which it does before bring_current. It
    // stays false when the feed is off or the location is followed by btrfs generations.
    bool fed = false;
    if (platform->environment().is_elevated()) {
      FolderFeedEnvironment feed;
      feed.monitor = monitor;
      feed.events.mode = [&fed](std::string_view mode, std::string_view) { fed = mode == LIVE_MODE_FEED; };
      // The feed's mark is in place: what changed since the scan began is
      // read now, what changes from here on waits in the feed.
      feed.bring_current = [&] {
        (void)reconcile_folders(location, job, monitor, since);
        announce();
      };
      folder_feed_monitor(location, FolderFeedJob{0, root, stop}, feed);
    }
    // Without the `stop` test, a generation watch that ended because time ran out would announce
    // itself again and begin the folder checks.
    if (!fed && !stop->load(std::memory_order_acquire)) {
      announce();
      RevalidatePacing pacing;
      pacing.min_round = env.check_round;
      revalidate_folders(location, job, monitor, since, pacing);
    }
    // Lets the timing loop finish early when following ends by itself.
    ended.store(true, std::memory_order_release);
  };
  std::thread follower;
  try {
    follower = std::thread(follow);
  } catch (const std::system_error& e) {
    platform->lines().line(fmt::format("[{}] the watch could not start: {}", root, e.what()));
    return 0;
  }
  const auto began = clock->steady_now();
  while (!ended.load(std::memory_order_acquire) && clock->steady_now() - began < env.duration &&
         !(env.interrupted && env.interrupted())) {
    (void)clock->sleep_unless_stopped(std::chrono::milliseconds(50), ended);
  }
  stop->store(true, std::memory_order_release);
  // The follower uses this function's locals by reference, so it must be joined before they go;
  // the join also makes the unlocked read of the printed count sound.
  follower.join();
  return location.printed();
}

}  // namespace vorlisk
