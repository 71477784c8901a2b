// The live monitor of one drive: follows its change journal from the position at
// which the index was taken, applies every batch to the drive's index under the
// volumes lock, writes a line per change that altered the index, and announces
// the new totals with "index-update" at most once every 300 ms. It reads the
// journal itself when it can open the volume, else it asks the helper service
// for a Watch and receives the same changes over the helper connection.
//
// The monitor never sees the application state: the location is reached through
// MonitoredVolume, which the application implements over its volumes map and
// lock. A batch is applied only while the stop flag is still down under that
// lock, so a batch that a rescan overtook (the rescan raises the old flag while
// it holds the volumes lock) never reaches the new index.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "index/journal_change.h"
#include "index/volume_index.h"
#include "platform/clock.h"
#include "platform/helper_socket.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "walk/folder_walk.h"

namespace vorlisk {

inline constexpr std::chrono::milliseconds INDEX_UPDATE_INTERVAL{300};

// The monitored location as the application holds it.
class MonitoredVolume {
 public:
  virtual ~MonitoredVolume() = default;
  // Calls `fn` with the location's index while holding the volumes lock and
  // answers true; answers false without calling it when the location is no
  // longer registered.
  virtual bool with_index(const std::function<void(VolumeIndex&)>& fn) = 0;
  // Sends "index-update" with `payload_json` to every page (called inside
  // with_index); a failure to send is ignored.
  virtual void emit_update(std::string_view payload_json) = 0;
  // Takes the line of an applied change ("+ {path}", "- {path}", "~ {path}
  // ({} bytes)", called inside with_index) and answers true, or leaves it to
  // the platform's lines after the location's label (the default).
  virtual bool take_change_line(std::string_view line) {
    (void)line;
    return false;
  }
};

// What a monitor thread is started with.
struct MonitorJob {
  uint32_t vol = 0;
  char drive = 'C';  // upper case
  uint64_t journal_id = 0;
  uint64_t start_usn = 0;
  std::shared_ptr<const std::atomic<bool>> stop;  // raised when the monitor is to end
  // A folder location's root, which names it in the lines ("[{root}] ...") and
  // in "index-update" ("root" instead of "drive"); empty for a drive.
  std::string root = {};
};

// One batch of resolved changes and the USN the next read starts at.
struct MonitorBatch {
  std::vector<JournalChange> changes;
  uint64_t next_usn = 0;
  // The changes were worked out from the index of this generation (a re-list of
  // folders); the batch is dropped, and MonitorState::stale raised, when the
  // index has moved on since. None: applied to whatever the index is. A batch
  // with a generation leaves the cursor as it is.
  std::optional<uint64_t> based_on = std::nullopt;
};

// The thread's bookkeeping of announcements.
struct MonitorState {
  uint64_t changes = 0;  // changes that altered the index since the start
  bool dirty = false;    // applied but not yet announced
  std::chrono::steady_clock::time_point last_emit;
  bool stale = false;    // the last batch was dropped: its index had moved on
};

// What the monitor uses of its surroundings: the platform it opens the volume,
// connects to the helper and writes its lines through, and the clock of its
// pace.
struct MonitorEnvironment {
  std::shared_ptr<const Platform> platform = real_platform();  // null: the real one
  ExcludeReader excludes;  // marks of the records that changes add; none: no excludes
  std::shared_ptr<const Clock> clock = real_clock();  // null: the real one
};

// The environment's clock; the process's real one when it holds none.
inline const Clock& clock_of(const MonitorEnvironment& env) { return env.clock ? *env.clock : *real_clock(); }

// {"vol":…,"drive":"E","files":…,"dirs":…,"total_bytes":…,"changes":…}
std::string index_update_payload(uint32_t vol, char drive, const VolumeIndex& index, uint64_t changes);
// {"vol":…,"root":…} of a folder location's job followed by `counts` in order,
// for the events about a folder location.
std::string folder_location_payload(const MonitorJob& job,
                                    std::initializer_list<std::pair<std::string_view, uint64_t>> counts);
// The same for `job`: {"vol":…,"root":"/srv/data",…} for a folder location.
std::string index_update_payload(const MonitorJob& job, const VolumeIndex& index, uint64_t changes);

// Announces the applied changes when `state` is dirty and 300 ms have passed
// since the last announcement, or at once with `now_anyway` (the end of a pass).
void announce_changes(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                      const MonitorEnvironment& env, bool now_anyway = false);

// Applies one batch: under the volumes lock, with the stop flag still down, sets
// the cursor, applies the changes (a line each) and marks the state dirty when
// the batch had any; then announces when dirty and 300 ms have passed since the
// last announcement (a clock reading before it counts as no time). False when
// the location is gone or the stop flag was raised: the batch is dropped and the
// monitor ends.
bool apply_monitor_batch(MonitoredVolume& volume, const MonitorJob& job, const MonitorBatch& batch,
                         MonitorState& state, const MonitorEnvironment& env);

// The thread body: direct mode when the volume opens, else helper mode; returns
// when the stop flag is seen raised before a read, a read fails, or the location
// is gone. Runs in background mode.
void volume_monitor(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env = {});

}  // namespace vorlisk
