// The folder list (numbers and full paths) is taken from the index once per
// generation: the names are copied under the lock and the paths are joined
// without it. The processor time is read every chunk of folders, and the pass
// sleeps for as long as keeps it to its share.
#include "monitor/folder_revalidate.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/path_style.h"
#include "platform/dir_listing.h"
#include "platform/file_access.h"
#include "platform/process_control.h"
#include "platform/thread_cpu.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct NamedFolder {
  Frn frn;
  Frn parent;
  std::string name;
  int64_t mtime_ms;
};

}  // namespace

bool read_index_folders(MonitoredVolume& volume, IndexFolders& list) {
  std::vector<NamedFolder> named;
  std::string root;
  uint64_t generation = 0;
  bool current = false;
  if (!volume.with_index([&](VolumeIndex& index) {
        generation = index.generation;
        if (list.valid && list.generation == generation) {
          current = true;
          return;
        }
        root = index.root;
        named.reserve(index.dirs);
        for (uint32_t i = 0; i < index.record_count(); ++i) {
          const IndexRecord& r = index.records[i];
          if (r.deleted || !r.is_dir) continue;
          const uint32_t* newest = index.by_frn.find(r.frn);
          if (!newest || *newest != i) continue;
          named.push_back(NamedFolder{r.frn, r.parent_frn, std::string(index.name(i)), r.mtime_ms});
        }
      })) {
    return false;
  }
  if (current) return true;
  const PathStyle style = PathStyle::of_root(root);
  std::unordered_map<Frn, size_t> at;
  at.reserve(named.size());
  for (size_t k = 0; k < named.size(); ++k) at.emplace(named[k].frn, k);
  std::vector<std::string> paths(named.size());
  std::vector<uint8_t> state(named.size(), 0);  // 0 to do, 1 on the way, 2 done
  const std::string root_path = walk_root_path(root);
  std::vector<size_t> stack;
  for (size_t k = 0; k < named.size(); ++k) {
    stack.push_back(k);
    while (!stack.empty()) {
      const size_t c = stack.back();
      if (state[c] == 2) {
        stack.pop_back();
        continue;
      }
      const Frn parent = named[c].parent;
      auto it = parent == ROOT_FRN ? at.end() : at.find(parent);
      if (it != at.end() && state[it->second] == 0) {
        state[c] = 1;
        state[it->second] = 1;
        stack.push_back(it->second);
        continue;
      }
      // The root, a parent already joined, or a break or cycle in the chain
      // (an orphan, whose path is left empty and never checked).
      const bool joined_parent = it != at.end() && state[it->second] == 2;
      if (parent == ROOT_FRN) paths[c] = style.joined(root_path, named[c].name);
      else if (joined_parent && !paths[it->second].empty()) paths[c] = style.joined(paths[it->second], named[c].name);
      state[c] = 2;
      stack.pop_back();
    }
  }
  list.frns.clear();
  list.paths.clear();
  list.mtimes.clear();
  list.parents.clear();
  list.name_starts.clear();
  list.frns.push_back(ROOT_FRN);
  list.paths.push_back(root_path);
  list.mtimes.push_back(0);
  // Places in the list: 0 the root, then the joined folders in order.
  std::vector<size_t> place(named.size(), IndexFolders::NO_PARENT);
  for (size_t k = 0; k < named.size(); ++k) {
    if (paths[k].empty()) continue;
    place[k] = list.frns.size();
    list.frns.push_back(named[k].frn);
    list.paths.push_back(std::move(paths[k]));
    list.mtimes.push_back(named[k].mtime_ms);
  }
  list.parents.assign(list.frns.size(), IndexFolders::NO_PARENT);
  list.name_starts.assign(list.frns.size(), 0);
  for (size_t k = 0; k < named.size(); ++k) {
    if (place[k] == IndexFolders::NO_PARENT) continue;
    const Frn parent = named[k].parent;
    auto it = parent == ROOT_FRN ? at.end() : at.find(parent);
    list.parents[place[k]] = parent == ROOT_FRN ? 0 : place[it->second];
    list.name_starts[place[k]] = list.paths[place[k]].size() - named[k].name.size();
  }
  list.generation = generation;
  list.valid = true;
  return true;
}

std::vector<std::optional<FolderTimes>> read_folder_times(const IndexFolders& list, const Platform& platform,
                                                          const std::atomic<bool>& stop) {
  const size_t n = list.frns.size();
  std::vector<std::optional<FolderTimes>> times(n);
  if (n == 0) return times;
  // The folders grouped by parent: each group is one open parent and a status
  // call per subfolder relative to it.
  std::vector<size_t> starts(n + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    if (list.parents[k] != IndexFolders::NO_PARENT) ++starts[list.parents[k] + 1];
  }
  for (size_t p = 0; p < n; ++p) starts[p + 1] += starts[p];
  std::vector<size_t> children(starts[n]);
  {
    std::vector<size_t> fill(starts.begin(), starts.end() - 1);
    for (size_t k = 0; k < n; ++k) {
      if (list.parents[k] != IndexFolders::NO_PARENT) children[fill[list.parents[k]]++] = k;
    }
  }
  times[0] = platform.files().folders().folder_times(list.paths[0]);
  on_folder_threads(n, platform, stop, [&](size_t p) {
    if (starts[p] == starts[p + 1]) return;
    DirLister& lister = platform.files().folders();
    const std::unique_ptr<OpenFolder> open = lister.open_folder(list.paths[p], /*follow_link=*/p == 0);
    for (size_t c = starts[p]; c < starts[p + 1]; ++c) {
      const size_t k = children[c];
      const std::string& path = list.paths[k];
      times[k] = lister.folder_times_at(
          FolderPlace{path, open.get(), std::string_view(path).substr(std::min(list.name_starts[k], path.size()))});
    }
  }, FolderThreads::at_callers_priority);
  return times;
}

namespace {

class Pacer {
 public:
  Pacer(const Clock& clock, const MonitorJob& job, double share)
      : clock_(clock), job_(job), share_(std::clamp(share, 1e-6, 1.0)), mark_(thread_cpu_time()) {}

  // Sleeps so that the processor time since the last call stays within the
  // share; false once the stop flag is raised.
  bool pace() {
    const nanoseconds now = thread_cpu_time();
    const nanoseconds used = now - mark_;
    mark_ = now;
    round_ += used;
    const auto rest = std::chrono::duration_cast<milliseconds>(used * ((1.0 - share_) / share_));
    return sleep(rest);
  }

  bool sleep(milliseconds rest) {
    if (rest.count() > 0) return clock_.sleep_unless_stopped(rest, *job_.stop);
    return !stopped();
  }

  bool stopped() const { return job_.stop->load(std::memory_order_acquire); }
  nanoseconds take_round() { return std::exchange(round_, nanoseconds{0}); }

 private:
  const Clock& clock_;
  const MonitorJob& job_;
  double share_;
  nanoseconds mark_;
  nanoseconds round_{0};
};

}  // namespace

void revalidate_folders(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
                        int64_t since_ms, const RevalidatePacing& pacing, const RevalidateHooks& hooks) {
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  BackgroundScope background(platform.processes());
  DirLister& lister = platform.files().folders();
  const Clock& clock = clock_of(env);
  MonitorState state{0, false, clock.steady_now()};
  RefreshMemory memory;
  IndexFolders list;
  Pacer pacer(clock, job, pacing.processor_share);
  const uint32_t chunk = std::max<uint32_t>(pacing.chunk_folders, 1);
  int64_t threshold = since_ms - pacing.margin.count();
  milliseconds period = pacing.min_round;
  if (hooks.period) hooks.period(period);
  for (uint64_t round = 1; !pacer.stopped(); ++round) {
    const auto started = clock.steady_now();
    const int64_t started_ms = clock.wall_now_ms();
    RevalidateRound done;
    done.round = round;
    if (!read_index_folders(volume, list)) return;
    std::vector<Frn> changed;
    for (size_t k = 0; k < list.frns.size(); ++k) {
      const std::optional<FolderTimes> times = lister.folder_times(list.paths[k]);
      ++done.folders_checked;
      // A folder whose times cannot be read is listed: its listing tells
      // whether it is gone (its parent then takes it out) or unreadable.
      if (!times || std::max(times->mtime_ms, times->ctime_ms) >= threshold) changed.push_back(list.frns[k]);
      if ((k + 1) % chunk == 0 && !pacer.pace()) return;
    }
    if (!changed.empty()) {
      const FolderRefreshResult refreshed = refresh_folders(volume, job, state, changed, env, memory);
      if (refreshed.gone) return;
      done.folders_listed = refreshed.listed;
      done.changes = refreshed.applied;
      announce_changes(volume, job, state, env, /*now_anyway=*/true);
    }
    if (!pacer.pace()) return;
    threshold = started_ms - pacing.margin.count();
    done.processor = pacer.take_round();
    done.wall = std::chrono::duration_cast<milliseconds>(clock.steady_now() - started);
    if (hooks.round_done) hooks.round_done(done);
    const milliseconds next = std::max(pacing.min_round, done.wall);
    if (next != period) {
      period = next;
      if (hooks.period) hooks.period(period);
    }
    if (!pacer.sleep(pacing.min_round - done.wall)) return;
  }
}

}  // namespace vorlisk

namespace vorlisk {

ReconcileResult reconcile_folders(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
                                  int64_t since_ms, std::chrono::milliseconds margin) {
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  ReconcileResult result;
  const Clock& clock = clock_of(env);
  const auto started = clock.steady_now();
  const auto since_start = [&] {
    return std::chrono::duration_cast<milliseconds>(clock.steady_now() - started);
  };
  MonitorState state{0, false, started};
  RefreshMemory memory;
  IndexFolders list;
  if (!read_index_folders(volume, list)) {
    result.gone = true;
    return result;
  }
  const int64_t threshold = since_ms - margin.count();
  std::vector<Frn> changed;
  std::vector<Frn> rest;
  const std::vector<std::optional<FolderTimes>> all_times = read_folder_times(list, platform, *job.stop);
  if (job.stop->load(std::memory_order_acquire)) {
    result.gone = true;
    return result;
  }
  for (size_t k = 0; k < list.frns.size(); ++k) {
    const std::optional<FolderTimes>& times = all_times[k];
    const bool moved = !times || std::max(times->mtime_ms, times->ctime_ms) >= threshold ||
                       (list.frns[k] != ROOT_FRN && times->mtime_ms != list.mtimes[k]);
    (moved ? changed : rest).push_back(list.frns[k]);
  }
  // The changed folders are listed and applied first; the others hold the
  // same names, and a status call for each of their files by name brings the
  // sizes and times current. One look at the index serves both.
  result.folders_changed = changed.size();
  const FolderRefreshResult refreshed = refresh_then_stat_files(
      volume, job, state, changed, rest, env, memory,
      [&](const FolderRefreshResult&) { result.names_current = since_start(); });
  result.folders_listed = refreshed.listed;
  result.changes = refreshed.applied;
  result.gone = refreshed.gone;
  if (!result.gone) announce_changes(volume, job, state, env, /*now_anyway=*/true);
  result.all_current = since_start();
  return result;
}

}  // namespace vorlisk
