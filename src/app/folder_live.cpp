// Folder locations kept current: monitor entries of mode revalidate, the
// reconciliation of a restored location, and the rescan of a subtree.
#include "app/folder_live.h"

#include <fmt/format.h>

#include <mutex>

#include "app/monitor_control.h"
#include "common/clock.h"
#include "common/path_style.h"
#include "index/roots.h"
#include "platform/user_environment.h"
#include "service/helper_client.h"
#include "text/count_text.h"

namespace vorlisk {
namespace {

std::mutex pacing_lock;
// Read and replaced as a whole under the lock, so a pass that has already copied it keeps its old
// values; only later starts see a change.
RevalidatePacing pacing_now;  // under pacing_lock

RevalidatePacing current_pacing() {
  std::lock_guard<std::mutex> lock(pacing_lock);
  return pacing_now;
}

// Leaves the job's other fields at their defaults. A null stop is passed where the job only names
// the location for an event payload and nothing runs under it.
MonitorJob folder_job(VolumeId vol, std::string root, SharedFlag stop) {
  MonitorJob job;
  job.vol = vol;
  job.stop = std::move(stop);
  job.root = std::move(root);
  return job;
}

}  // namespace

// The volumes lock is held for the whole of fn, so fn must be brief and must not take that lock
// again. False means the location is no longer registered and fn did not run.
bool AppLocation::with_index(const std::function<void(VolumeIndex&)>& fn) {
  auto volumes = app_.state().volumes.lock();
  auto it = volumes->find(vol_);
  if (it == volumes->end()) return false;
  fn(it->second);
  return true;
}

void AppLocation::emit_update(std::string_view payload) { (void)app_.emit_event("index-update", payload); }

void set_revalidate_pacing(const RevalidatePacing& pacing) {
  std::lock_guard<std::mutex> lock(pacing_lock);
  pacing_now = pacing;
}

void bring_scanned_current(const AppHandle& app, VolumeId vol, const std::string& root, int64_t since_ms,
                           SharedFlag stop) {
  AppLocation location(app, vol);
  const MonitorJob job = folder_job(vol, root, std::move(stop));
  const MonitorEnvironment env{app.shared_platform(), app.exclude_reader()};
  const ReconcileResult done = reconcile_folders(location, job, env, since_ms, current_pacing().margin);
  if (!done.gone && done.changes != 0) {
    app.lines().line(fmt::format("[{}] {} made during the scan applied", root, counted(done.changes, "change")));
  }
}

bool follows_change_feed(const AppHandle& app) {
  // The order matters: an elevated process never contacts the helper. Otherwise a connection is
  // opened merely to see that it succeeds, and is dropped at once.
  return app.folder_feed() &&
         (app.platform().environment().is_elevated() || connect_helper(app.platform().helper()).ok());
}

void announce_restored_current(const AppHandle& app, VolumeId vol, const std::string& root, std::string_view how,
                               uint64_t changes, uint64_t folders_listed, uint64_t elapsed_ms) {
  app.lines().line(
      fmt::format("[{}] brought current after the restore: {}, {} in {} ms", root, how, counted(changes, "change"), elapsed_ms));
  const MonitorJob job = folder_job(vol, root, nullptr);
  (void)app.emit_event("index-current", folder_location_payload(job, {{"changes", changes},
                                                                        {"folders_listed", folders_listed},
                                                                        {"elapsed_ms", elapsed_ms}}));
}

void bring_restored_current(const AppHandle& app, VolumeId vol, const std::string& root, int64_t since_ms,
                            SharedFlag stop) {
  AppLocation location(app, vol);
  const MonitorJob job = folder_job(vol, root, std::move(stop));
  const MonitorEnvironment env{app.shared_platform(), app.exclude_reader(), app.shared_clock()};
  const Stopwatch began(app.clock());
  const ReconcileResult done = reconcile_folders(location, job, env, since_ms, current_pacing().margin);
  const auto elapsed = static_cast<uint64_t>(began.elapsed_whole_ms().count());
  // A location removed meanwhile ends here without a line or an event, so the pages never hear
  // that a forgotten location is current.
  if (done.gone) return;
  announce_restored_current(app, vol, root,
                            fmt::format("{} changed, {} listed", counted(done.folders_changed, "folder"), done.folders_listed),
                            done.changes, done.folders_listed, elapsed);
}

void start_folder_live(const AppHandle& app, const FolderLiveStart& start) {
  if (!app.folder_checks()) return;
  // The running flag is up before the thread exists, so the location counts as live from its
  // registration on; the end of the rounds or a failed start lowers it.
  MonitorEntry entry{make_shared_flag(false), make_shared_flag(true)};
  entry.mode = LiveMode::revalidate;
  {
    auto monitors = app.state().monitors.lock();
    auto [it, inserted] = monitors->try_emplace(start.vol, entry);
    if (!inserted) {
      // The old flag must be raised before the entry is overwritten: the map would then no longer
      // lead to it, and the earlier thread would go on beside the new one.
      it->second.stop->store(true);
      it->second = entry;
    }
  }
  const RevalidatePacing pacing = current_pacing();
  // Adding 999 rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 200 ms gives 1 where
  // plain division would give 0.
  entry.period_s->store(static_cast<uint32_t>((pacing.min_round.count() + 999) / 1000));
  Status started = app.spawn_background([start, entry, pacing](AppHandle own) {
    AppLocation location(own, start.vol);
    const MonitorJob job = folder_job(start.vol, start.root, entry.stop);
    const MonitorEnvironment env{own.shared_platform(), own.exclude_reader(), own.shared_clock()};
    int64_t since = start.since_ms;
    if (start.restored) {
      // Taken before the reconciliation, because a folder can change after it was listed there. If
      // that work runs from 5000 to 9000 and a listed folder changes at 7000, rounds that start
      // from 5000 still cover it, while 9000 would miss it.
      const int64_t began_ms = own.clock().wall_now_ms();
      bring_restored_current(own, start.vol, start.root, start.since_ms, entry.stop);
      since = began_ms;
    }
    RevalidateHooks hooks;
    hooks.period = [period = entry.period_s](std::chrono::milliseconds p) {
      period->store(static_cast<uint32_t>((p.count() + 999) / 1000), std::memory_order_relaxed);
    };
    if (start.retake_feed) {
      // The new monitor takes this entry's place, which raises the stop flag
      // that ends these rounds; it reads the location through the helper again.
      hooks.round_done = [own, start, stop = entry.stop](const RevalidateRound&) {
        // The stop flag is looked at first, so an entry already stopped or replaced does not start
        // a monitor for a location that was given up. The helper is tried after each round until
        // it answers.
        if (stop->load(std::memory_order_acquire) || !connect_helper(own.platform().helper()).ok()) return;
        own.lines().line(fmt::format("[{}] the helper answers again: following the change feed", start.root));
        // A folder has no drive letter or journal position, hence the zeros; the non-empty root is
        // what makes start_volume_monitor register the entry in feed mode.
        start_volume_monitor(own, start.vol, 0, 0, 0, start.root);
      };
    }
    revalidate_folders(location, job, env, since, pacing, hooks);
    // Pairs with the acquire load in monitor_is_live.
    entry.running->store(false, std::memory_order_release);
  });
  if (!started.ok()) {
    entry.running->store(false);
    auto monitors = app.state().monitors.lock();
    auto it = monitors->find(start.vol);
    // Unlike start_volume_monitor, a failed start keeps its entry, no longer running, with the
    // error as its reason. Comparing the stop flags shows whether the entry is still this call's
    // own, since another start may have replaced it after the lock was released.
    if (it != monitors->end() && it->second.stop == entry.stop) it->second.reason = started.error();
    app.lines().line(fmt::format("[{}] folder checks could not start: {}", start.root, started.error()));
  }
}

// Works in two steps: under the volumes lock it finds the nearest indexed folder at or above the
// path, then it lists the chosen folders with the same refresh code the monitors use. It runs on
// the caller's thread until done.
Result<FolderRefreshResult> rescan_subtree(const AppHandle& app, VolumeId vol, std::string_view path) {
  AppLocation location(app, vol);
  IndexFolders folders;
  if (!read_index_folders(location, folders)) return make_error("volume not found");
  std::string root;
  std::optional<Frn> top;
  std::string folder(path);
  location.with_index([&](VolumeIndex& index) {
    root = index.root;
    const PathStyle style = PathStyle::of_root(root);
    // A folder made after the scan is brought in by the nearest folder above it
    // that the index holds.
    while (!top && (folder == root || is_within_root(folder, root))) {
      // With root /data and path /data/new/x, where neither new nor x is indexed, the loop tries
      // /data/new/x, then /data/new, then stops at /data. The shortened text stays in folder, so
      // comparing it with path later tells whether the path itself was found.
      top = find_path_frn(index, folder);
      if (top && *top != ROOT_FRN) {
        const IndexRecord* r = index.find(*top);
        if (!r || r->deleted || !r->is_dir) return;  // a file: no folder to rescan
      }
      if (top || folder == root) break;
      const size_t cut = folder.find_last_of(style.separator());
      if (cut == std::string::npos || cut == 0) break;
      folder.resize(cut);
    }
  });
  if (!top) return make_error(fmt::format("{} is not a folder of the {} index", path, root));
  std::vector<Frn> below;
  for (size_t k = 0; k < folders.frns.size(); ++k) {
    // A folder the index does not hold yet: its nearest folder alone is listed
    // (the new one is walked whole); else the whole subtree.
    const bool whole = folder == path && *top != ROOT_FRN;
    if (folders.frns[k] == *top || (whole && is_within_root(folders.paths[k], folder))) {
      below.push_back(folders.frns[k]);
    }
  }
  // Nothing else holds this flag, so the rescan cannot be stopped early by stopping the location's
  // monitor.
  SharedFlag stop = make_shared_flag(false);
  const MonitorJob job = folder_job(vol, root, stop);
  const MonitorEnvironment env{app.shared_platform(), app.exclude_reader(), app.shared_clock()};
  MonitorState state{0, false, app.clock().steady_now()};
  RefreshMemory memory;
  FolderRefreshResult done = refresh_folders(location, job, state, below, env, memory);
  // The state lives only for this call, so changes not announced here would have no later round to
  // report them.
  announce_changes(location, job, state, env, /*now_anyway=*/true);
  if (done.gone) return make_error("volume not found");
  return done;
}

}  // namespace vorlisk
