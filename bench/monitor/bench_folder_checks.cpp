// Folder checks benchmark, on a generated tree of about 1,000,000 entries
// (1,000 folders of 10 folders of 100 files; kept between runs):
//
// Revalidation: the rounds over the folders (one status call per folder, a
// re-list of those that changed) as the application runs them, with their
// default pacing, for three rounds, 1% of the folders changed after the first.
// Figure: the process's processor time over the wall time of the rounds, as a
// share of one processor (target below 1%), and the round period. The index
// must then hold the new names.
//
// Restart: the index saved to its cache form, 1% of the folders changed (a
// name added, one removed, a file rewritten), then the cache loaded and
// reconciled (changed folders first, then every folder for its files' sizes
// and times), against the peers in the same round: a full rescan (walk and
// build) of the same tree, and its walk alone. Rounds alternate which of the
// two runs first. Figures: time until the names are current (target: a
// fraction of a second, below 0.5 s for the folder pass) and until everything
// is (target: below the rescan; the file pass no slower than the walk), the
// median of the rounds, each round with its load average.
//
//   bench_folder_checks [tree folder] [--rounds N] [--restart-only]
//   (default /var/tmp/vorlisk-folder-checks-1m, 3 rounds)
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "index/cache_format.h"
#include "monitor/bench_location.h"
#include "index/scan_progress.h"
#include "monitor/folder_revalidate.h"
#include "support/generated_folder.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"
#include "walk/folder_walk.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using bench::BenchLocation;
using bench::QuietPlatform;

MonitorEnvironment quiet_environment() {
  MonitorEnvironment env;
  env.platform = std::make_shared<QuietPlatform>();
  return env;
}

double process_cpu_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}


double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }


// A full rescan; `walk_s` gets the time of its walk alone.
VolumeIndex walk_index(const std::string& root, double* walk_s = nullptr) {
  ScanProgress progress;
  const auto start = SteadyClock::now();
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  if (!walked) {
    fmt::print(stderr, "walk failed: {}\n", walked.error());
    std::exit(1);
  }
  if (walk_s) *walk_s = seconds(SteadyClock::now() - start);
  VolumeIndex index = build_volume_index(root, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
  renew_generation(index);
  return index;
}

// Adds a name to (and with `remove`, takes one from) every 100th leaf folder;
// with `remove`, also rewrites a file of every 100th other leaf folder, which
// its folder's times do not show.
int change_folders(const std::string& root, int top, int sub, const std::string& tag, bool remove) {
  int changed = 0;
  for (int n = 0; n < top * sub; n += 100) {
    const fs::path folder = fs::path(root) / fmt::format("t{}", n / sub) / fmt::format("s{}", n % sub);
    std::ofstream(folder / ("added-" + tag)) << tag;
    if (remove) {
      fs::remove(folder / "file0.dat");
      const int other = n + 50;
      std::ofstream(fs::path(root) / fmt::format("t{}", other / sub) / fmt::format("s{}", other % sub) / "file1.dat")
          << "rewritten " << tag;
    }
    ++changed;
  }
  return changed;
}

void undo_changes(const std::string& root, int top, int sub, int files) {
  for (int n = 0; n < top * sub; n += 100) {
    const fs::path folder = fs::path(root) / fmt::format("t{}", n / sub) / fmt::format("s{}", n % sub);
    for (const char* tag : {"added-round", "added-restart"}) fs::remove(folder / tag);
    if (files > 0) {
      std::ofstream(folder / "file0.dat") << 0;
      const int other = n + 50;
      std::ofstream(fs::path(root) / fmt::format("t{}", other / sub) / fmt::format("s{}", other % sub) / "file1.dat")
          << 1;
    }
  }
}

// The logical sizes of the live files, which a rewritten file changes where
// its on-disk size stays.
uint64_t logical_bytes(const VolumeIndex& index) {
  uint64_t sum = 0;
  for (const IndexRecord& r : index.records) {
    if (!r.deleted && !r.is_dir) sum += r.size;
  }
  return sum;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/var/tmp/vorlisk-folder-checks-1m";
  int rounds = bench::full_or_smoke(3, 1);
  bool restart_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--restart-only") restart_only = true;
    else root = arg;
  }
  const int top = bench::full_or_smoke(1000, 10);
  const int sub = 10;
  const int files = bench::full_or_smoke(100, 10);
  if (!bench::generate_file_tree(root, ".vorlisk-folder-checks-complete", top, sub, files, /*numbered=*/true)) return 1;
  undo_changes(root, top, sub, files);
  fmt::print("{} logical processors, load average {}\n", std::thread::hardware_concurrency(), bench::load_average());

  const auto rescan_start = SteadyClock::now();
  VolumeIndex scanned = walk_index(root);
  const double rescan_s = seconds(SteadyClock::now() - rescan_start);
  const uint64_t entries = scanned.files + scanned.dirs;
  const uint64_t files_before = scanned.files;
  fmt::print("tree: {} entries ({} folders); full rescan (walk and build) {:.2f} s\n", entries, scanned.dirs, rescan_s);
  const std::string cache = encode_index_cache(scanned);
  if (!restart_only) {
    // Revalidation.
    BenchLocation location(std::move(scanned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MonitorJob job;
    job.stop = stop;
    job.root = root;
    std::mutex m;
    std::condition_variable cv;
    std::vector<RevalidateRound> done_rounds;
    RevalidatePacing pacing;
    if (bench::smoke_run()) pacing.min_round = milliseconds{200};
    RevalidateHooks hooks;
    hooks.round_done = [&](const RevalidateRound& r) {
      std::lock_guard lock(m);
      done_rounds.push_back(r);
      cv.notify_all();
    };
    milliseconds period{0};
    hooks.period = [&](milliseconds p) { period = p; };
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = SteadyClock::now();
    std::thread pass([&] {
      revalidate_folders(location, job, quiet_environment(), real_clock()->wall_now_ms() + pacing.margin.count(),
                         pacing, hooks);
    });
    const auto wait_rounds = [&](size_t n) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done_rounds.size() >= n; });
    };
    wait_rounds(1);
    const int changed = change_folders(root, top, sub, "round", false);
    wait_rounds(3);
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = seconds(SteadyClock::now() - wall0);
    stop->store(true);
    pass.join();
    uint64_t files_after = 0;
    location.with_index([&](VolumeIndex& index) { files_after = index.files; });
    const double share = cpu / wall * 100;
    fmt::print("revalidation: {} folders checked per round, round every {:.1f} s, {} folder(s) changed, "
               "{} new name(s) indexed (expected {})\n",
               done_rounds[1].folders_checked, std::chrono::duration<double>(period).count(), changed,
               files_after - files_before, changed);
    for (const RevalidateRound& r : done_rounds) {
      fmt::print("  round {}: {} listed, {} change(s), {:.3f} s processor in {:.1f} s\n", r.round, r.folders_listed,
                 r.changes, std::chrono::duration<double>(r.processor).count(),
                 std::chrono::duration<double>(r.wall).count());
    }
    fmt::print("revalidation processor: {:.3f}% of one processor over {:.1f} s (target < 1%): {}; load {}\n", share,
               wall, bench::verdict(share < 1.0 && files_after - files_before == static_cast<uint64_t>(changed)),
               bench::load_average());
    undo_changes(root, top, sub, files);
  }

  // Restart, in rounds: the cache was taken before any change; now 1% of the
  // folders change, and 1% of the others get a file rewritten.
  std::vector<double> names_all, folder_pass_all, file_pass_all, all_all, rescan_all, walk_all;
  std::vector<double> restore_cpu_all, rescan_cpu_all;
  bool equal = true;
  for (int round = 1; round <= rounds; ++round) {
    const int changed = change_folders(root, top, sub, "restart", true);
    double peer_s = 0, peer_walk_s = 0, peer_cpu_s = 0;
    VolumeIndex peer;
    const auto run_peer = [&] {
      const double cpu0 = process_cpu_seconds();
      const auto peer_start = SteadyClock::now();
      peer = walk_index(root, &peer_walk_s);
      peer_s = seconds(SteadyClock::now() - peer_start);
      peer_cpu_s = process_cpu_seconds() - cpu0;
    };
    // The peer runs first in every other round, so that neither side always
    // finds the tree's folders warmer.
    if (round % 2 == 0) run_peer();
    const std::string load_before = bench::load_average();
    const double restore_cpu0 = process_cpu_seconds();
    const auto restore_start = SteadyClock::now();
    Result<VolumeIndex> loaded = load_cached_index(cache);
    if (!loaded) {
      fmt::print(stderr, "cache load failed: {}\n", loaded.error());
      return 1;
    }
    const int64_t read_at = real_clock()->wall_now_ms() - 5'000;  // the save, a little before the changes
    loaded->read_at_ms = read_at;
    renew_generation(*loaded);
    const double load_s = seconds(SteadyClock::now() - restore_start);
    BenchLocation location(std::move(*loaded));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MonitorJob job;
    job.stop = stop;
    job.root = root;
    const ReconcileResult done = reconcile_folders(location, job, quiet_environment(), read_at, milliseconds{0});
    const double folder_pass_s = std::chrono::duration<double>(done.names_current).count();
    const double all_pass_s = std::chrono::duration<double>(done.all_current).count();
    const double restore_cpu_s = process_cpu_seconds() - restore_cpu0;
    if (round % 2 == 1) run_peer();
    uint64_t files_now = 0, bytes_now = 0;
    location.with_index([&](VolumeIndex& index) {
      files_now = index.files;
      bytes_now = logical_bytes(index);
    });
    const bool same = files_now == peer.files && bytes_now == logical_bytes(peer);
    equal = equal && same;
    names_all.push_back(load_s + folder_pass_s);
    folder_pass_all.push_back(folder_pass_s);
    file_pass_all.push_back(all_pass_s - folder_pass_s);
    all_all.push_back(load_s + all_pass_s);
    rescan_all.push_back(peer_s);
    walk_all.push_back(peer_walk_s);
    restore_cpu_all.push_back(restore_cpu_s);
    rescan_cpu_all.push_back(peer_cpu_s);
    fmt::print("restart round {}: cache loaded in {:.2f} s; {} of {} folders changed, {} found changed, {} listed, "
               "{} change(s); folder pass {:.3f} s, file pass {:.2f} s; rescan {:.2f} s (its walk {:.2f} s); "
               "processor {:.2f} s, rescan's {:.2f} s; files {} bytes {} (rescan {} {}: {}); load {} / {}\n",
               round, load_s, changed, peer.dirs + 1, done.folders_changed, done.folders_listed, done.changes,
               folder_pass_s, all_pass_s - folder_pass_s, peer_s, peer_walk_s, restore_cpu_s, peer_cpu_s, files_now,
               bytes_now, peer.files, logical_bytes(peer), same ? "equal" : "DIFFERENT", load_before,
               bench::load_average());
    std::fflush(stdout);  // each round as it ends
    undo_changes(root, top, sub, files);
  }
  const double names_s = median(names_all), all_s = median(all_all), peer_s = median(rescan_all);
  const double folder_pass_s = median(folder_pass_all), file_pass_s = median(file_pass_all);
  const double walk_s = median(walk_all);
  fmt::print("restart (median of {} rounds): names current after {:.2f} s (cache load and folder pass), rescan "
             "{:.2f} s (target below): {}\n",
             rounds, names_s, peer_s, bench::verdict(names_s < peer_s && equal));
  fmt::print("restart: folder pass {:.3f} s (target below 0.5 s): {}\n", folder_pass_s,
             bench::verdict(folder_pass_s < 0.5));
  fmt::print("restart: file pass {:.2f} s, the rescan's walk {:.2f} s (target no slower): {}\n", file_pass_s, walk_s,
             bench::verdict(file_pass_s <= walk_s));
  fmt::print("restart: processor time of restore and reconciliation {:.2f} s, of the rescan {:.2f} s\n",
             median(restore_cpu_all), median(rescan_cpu_all));
  fmt::print("restart: everything current after {:.2f} s, rescan {:.2f} s (target below): {}; load {}\n", all_s,
             peer_s, bench::verdict(all_s < peer_s && equal), bench::load_average());
  return 0;
}
