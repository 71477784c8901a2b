// Both modes share one loop: a source of batches (the journal read and resolved
// here, or the helper's Changes replies) and apply_monitor_batch. The stop flag
// is looked at before every read and again under the volumes lock before a
// batch is applied.
#include "monitor/volume_monitor.h"

#include <fmt/format.h>

#include "index/journal_changes.h"
#include "json/json_writer.h"
#include "mft/mft_reader.h"
#include "mft/journal_batch.h"
#include "platform/process_control.h"
#include "service/helper_client.h"

namespace vorlisk {
namespace {

const Platform& platform_of(const MonitorEnvironment& env) { return env.platform ? *env.platform : *real_platform(); }

using BatchSource = std::function<Result<MonitorBatch>()>;

// Reads and applies batches until the flag, a failed read (reported after
// `stop_prefix`) or the location's end.
void run_loop(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
              const BatchSource& next, std::string_view stop_prefix) {
  // The state outlives the single batch: its change count and last emit time carry over from one
  // apply to the next. Starting last_emit at the present time holds the first update back for a
  // full interval.
  MonitorState state{0, false, clock_of(env).steady_now()};
  while (!job.stop->load(std::memory_order_acquire)) {
    Result<MonitorBatch> batch = next();
    if (!batch) {
      platform_of(env).lines().line(fmt::format("[{}:] {}: {}\n", job.drive, stop_prefix, batch.error()));
      break;
    }
    // False means the location is gone or the stop flag was seen under the lock; a stale batch
    // still answers true and the loop goes on.
    if (!apply_monitor_batch(volume, job, *batch, state, env)) break;
  }
}

}  // namespace

namespace {

// {"vol":…,"{key}":"{name}","files":…,"dirs":…,"total_bytes":…,"changes":…}
std::string update_payload(uint32_t vol, std::string_view key, std::string_view name, const VolumeIndex& index,
                           uint64_t changes) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", vol);
  write_string_field(obj, key, name);
  write_u64_field(obj, "files", index.files);
  write_u64_field(obj, "dirs", index.dirs);
  write_u64_field(obj, "total_bytes", index.total_bytes);
  write_u64_field(obj, "changes", changes);
  end_json_object(obj);
  return out;
}

}  // namespace

// The view covers the one byte of the by-value parameter, which has no terminator, so it is valid
// only during this call.
std::string index_update_payload(uint32_t vol, char drive, const VolumeIndex& index, uint64_t changes) {
  return update_payload(vol, "drive", std::string_view(&drive, 1), index, changes);
}

// The counts are written in the order given, after vol and root.
std::string folder_location_payload(const MonitorJob& job,
                                    std::initializer_list<std::pair<std::string_view, uint64_t>> counts) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", job.vol);
  write_string_field(obj, "root", job.root);
  for (const auto& [key, value] : counts) write_u64_field(obj, key, value);
  end_json_object(obj);
  return out;
}

std::string index_update_payload(const MonitorJob& job, const VolumeIndex& index, uint64_t changes) {
  // An empty root marks a drive volume, which is named by its letter; a folder location is named
  // by its root path instead.
  if (job.root.empty()) return index_update_payload(job.vol, job.drive, index, changes);
  return folder_location_payload(
      job, {{"files", index.files}, {"dirs", index.dirs}, {"total_bytes", index.total_bytes}, {"changes", changes}});
}

// Sends at most one update per interval unless now_anyway is set. An update held back leaves dirty
// set, so a later call sends it with the counts of that moment.
void announce_changes(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                      const MonitorEnvironment& env, bool now_anyway) {
  if (!state.dirty) return;
  const auto now = clock_of(env).steady_now();
  if (!now_anyway && (now < state.last_emit || now - state.last_emit < INDEX_UPDATE_INTERVAL)) return;
  // The payload is built inside the callback because it reads the index's totals. state.changes is
  // not reset here: batches applying 3 and then 2 changes announce 3 and then 5 if each is sent.
  volume.with_index([&](VolumeIndex& index) { volume.emit_update(index_update_payload(job, index, state.changes)); });
  state.dirty = false;
  state.last_emit = now;
}

bool apply_monitor_batch(MonitoredVolume& volume, const MonitorJob& job, const MonitorBatch& batch,
                         MonitorState& state, const MonitorEnvironment& env) {
  const Platform& platform = platform_of(env);
  bool stopped = false;
  // Cleared on every call, so the flag speaks of this batch alone.
  state.stale = false;
  const std::string label = job.root.empty() ? fmt::format("{}:", job.drive) : job.root;
  bool present = volume.with_index([&](VolumeIndex& index) {
    // A rescan raises this flag while it holds the volumes lock, so a batch read
    // for the old index is dropped here rather than applied to the new one.
    if (job.stop->load(std::memory_order_acquire)) {
      stopped = true;
      return;
    }
    // A batch with based_on was made against one generation of the index. If it says 7 and the
    // index is now at 8, nothing is applied and stale tells the caller, while the return value
    // stays true.
    if (batch.based_on) {
      if (*batch.based_on != index.generation) {
        state.stale = true;
        return;
      }
    } else {
      // Stored before the check for an empty batch, so the cursor moves on even when a read
      // brought no changes.
      index.usn_cursor = batch.next_usn;
    }
    if (batch.changes.empty()) return;
    const uint64_t applied = apply_journal_changes(
        index, batch.changes,
        [&](std::string line) {
          // The volume is offered each line first; only a line it does not take goes to the
          // platform's sink.
          if (!volume.take_change_line(line)) platform.lines().change_line(fmt::format("[{}] {}\n", label, line));
        },
        env.excludes);
    state.changes += applied;
    // A batch without based_on that holds changes marks the state dirty even if none of them
    // altered the index; one with based_on does so only when something was applied.
    if (applied != 0 || !batch.based_on) state.dirty = true;
  });
  if (!present || stopped) return false;
  // Called after the callback has returned, since announcing enters with_index again. It also runs
  // for empty batches, which lets an update held back earlier go out once the interval has passed.
  announce_changes(volume, job, state, env);
  return true;
}

// Reads the journal directly when the volume opens, and otherwise asks the helper to watch it.
// Both ways block in run_loop on the caller's thread until it ends.
void volume_monitor(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env) {
  const Platform& platform = platform_of(env);
  LineSink& lines = platform.lines();
  BackgroundScope background(platform.processes());
  Result<VolumeHandle> opened = open_volume(platform.volumes(), static_cast<unsigned char>(job.drive));
  if (opened) {
    VolumeHandle handle = std::move(*opened);
    lines.line(fmt::format("[{}:] live monitoring started\n", job.drive));
    // Captured by reference, as the buffer is, so both persist from one read to the next; its
    // value after the read becomes the batch's next_usn.
    uint64_t cursor = job.start_usn;
    std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
    run_loop(volume, job, env, [&]() -> Result<MonitorBatch> {
      auto raw = read_journal_batch(handle, job.journal_id, cursor, buffer);
      if (!raw) return std::move(raw).take_error();
      return MonitorBatch{resolve_journal_changes(std::move(*raw), handle), cursor};
    }, "monitor stopped");
    lines.line(fmt::format("[{}:] live monitoring ended\n", job.drive));
    return;
  }

  Result<std::unique_ptr<ByteStream>> stream = connect_helper(platform.helper());
  // Without a connection the empty Status is only a filler: the test below looks at the stream
  // first, and the message then takes the stream's error.
  Status watching = stream ? start_helper_watch(**stream, job.drive, job.journal_id, job.start_usn) : Status{};
  if (!stream || !watching) {
    lines.line(fmt::format("[{}:] monitor could not open volume: {} ({})\n", job.drive, opened.error(),
                               stream ? watching.error() : stream.error()));
    return;
  }
  lines.line(fmt::format("[{}:] live monitoring started (via Vorlisk Helper)\n", job.drive));
  run_loop(volume, job, env, [&]() -> Result<MonitorBatch> {
    Result<ChangesReply> reply = read_watch_changes(**stream);
    if (!reply) return std::move(reply).take_error();
    return MonitorBatch{std::move(reply->changes), reply->next_usn};
  }, "helper monitor stopped");
  lines.line(fmt::format("[{}:] live monitoring ended\n", job.drive));
  // Closing the connection (the stream's destruction) ends the watch in the helper.
}

}  // namespace vorlisk
