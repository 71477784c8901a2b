// Both modes share one loop: a source of batches (the journal read and resolved
// here, or the helper's Changes replies) and apply_monitor_batch. The stop flag
// is looked at before every read and again under the volumes lock before a
// batch is applied.
#include "monitor/volume_monitor.h"

#include <fmt/format.h>

#include <optional>

#include "index/journal_changes.h"
#include "json/json_writer.h"
#include "mft/mft_reader.h"
#include "monitor/journal_batch.h"
#include "service/helper_client.h"

namespace vorlisk {
namespace {

MonitorEnvironment complete(const MonitorEnvironment& given) {
  MonitorEnvironment env = given;
  if (!env.platform) env.platform = real_platform();
  if (!env.open_volume || !env.connect_helper) {
    std::shared_ptr<const Platform> platform = env.platform;
    if (!env.open_volume) env.open_volume = [platform](char letter) { return open_volume(*platform, letter); };
    if (!env.connect_helper) env.connect_helper = [platform] { return connect_helper(*platform); };
  }
  if (!env.error_line) env.error_line = write_stderr_line;
  if (!env.now) env.now = [] { return std::chrono::steady_clock::now(); };
  return env;
}

using BatchSource = std::function<Result<MonitorBatch>()>;

// Reads and applies batches until the flag, a failed read (reported after
// `stop_prefix`) or the location's end.
void run_loop(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
              const BatchSource& next, std::string_view stop_prefix) {
  MonitorState state{0, false, env.now()};
  while (!job.stop->load(std::memory_order_acquire)) {
    Result<MonitorBatch> batch = next();
    if (!batch) {
      env.error_line(fmt::format("[{}:] {}: {}\n", job.drive, stop_prefix, batch.error()));
      break;
    }
    if (!apply_monitor_batch(volume, job, *batch, state, env)) break;
  }
}

}  // namespace

std::string index_update_payload(uint32_t vol, char drive, const VolumeIndex& index, uint64_t changes) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", vol);
  write_string_field(obj, "drive", std::string_view(&drive, 1));
  write_u64_field(obj, "files", index.files);
  write_u64_field(obj, "dirs", index.dirs);
  write_u64_field(obj, "total_bytes", index.total_bytes);
  write_u64_field(obj, "changes", changes);
  end_json_object(obj);
  return out;
}

bool apply_monitor_batch(MonitoredVolume& volume, const MonitorJob& job, const MonitorBatch& batch,
                         MonitorState& state, const MonitorEnvironment& given) {
  std::optional<MonitorEnvironment> filled;
  if (!given.now || !given.error_line) filled = complete(given);
  const MonitorEnvironment& env = filled ? *filled : given;
  bool stopped = false;
  bool present = volume.with_index([&](VolumeIndex& index) {
    // A rescan raises this flag while it holds the volumes lock, so a batch read
    // for the old index is dropped here rather than applied to the new one.
    if (job.stop->load(std::memory_order_acquire)) {
      stopped = true;
      return;
    }
    index.usn_cursor = batch.next_usn;
    if (batch.changes.empty()) return;
    state.changes += apply_journal_changes(
        index, batch.changes, [&](std::string line) { env.error_line(fmt::format("[{}:] {}\n", job.drive, line)); },
        env.excludes);
    state.dirty = true;
  });
  if (!present || stopped) return false;
  if (!state.dirty) return true;
  const auto now = env.now();
  if (now < state.last_emit || now - state.last_emit < INDEX_UPDATE_INTERVAL) return true;
  volume.with_index([&](VolumeIndex& index) {
    volume.emit_update(index_update_payload(job.vol, job.drive, index, state.changes));
  });
  state.dirty = false;
  state.last_emit = now;
  return true;
}

void volume_monitor(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& given) {
  const MonitorEnvironment env = complete(given);
  PlatformBackgroundScope background(*env.platform);
  Result<VolumeHandle> opened = env.open_volume(job.drive);
  if (opened) {
    VolumeHandle handle = std::move(*opened);
    env.error_line(fmt::format("[{}:] live monitoring started\n", job.drive));
    uint64_t cursor = job.start_usn;
    std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
    run_loop(volume, job, env, [&]() -> Result<MonitorBatch> {
      auto raw = read_journal_batch(handle, job.journal_id, cursor, buffer);
      if (!raw) return std::move(raw).take_error();
      return MonitorBatch{resolve_journal_changes(std::move(*raw), handle), cursor};
    }, "monitor stopped");
    env.error_line(fmt::format("[{}:] live monitoring ended\n", job.drive));
    return;
  }

  Result<std::unique_ptr<ByteStream>> stream = env.connect_helper();
  Status watching = stream ? start_helper_watch(**stream, job.drive, job.journal_id, job.start_usn) : Status{};
  if (!stream || !watching) {
    env.error_line(fmt::format("[{}:] monitor could not open volume: {} ({})\n", job.drive, opened.error(),
                               stream ? watching.error() : stream.error()));
    return;
  }
  env.error_line(fmt::format("[{}:] live monitoring started (via Vorlisk Helper)\n", job.drive));
  run_loop(volume, job, env, [&]() -> Result<MonitorBatch> {
    Result<ChangesReply> reply = read_watch_changes(**stream);
    if (!reply) return std::move(reply).take_error();
    return MonitorBatch{std::move(reply->changes), reply->next_usn};
  }, "helper monitor stopped");
  env.error_line(fmt::format("[{}:] live monitoring ended\n", job.drive));
  // Closing the connection (the stream's destruction) ends the watch in the helper.
}

}  // namespace vorlisk
