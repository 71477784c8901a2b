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
// name added, one removed), then the cache loaded and reconciled (changed
// folders first, then every folder for its files' sizes and times), against
// the peer, a full rescan (walk and build) of the same tree in the same run.
// Figures: time until the names are current and until everything is, each
// beside the rescan's (target: below it).
//
//   bench_folder_checks [tree folder]   (default /var/tmp/vorlisk-folder-checks-1m)
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

bool generate(const std::string& root, int top, int sub, int files) {
  const std::string marker = ".vorlisk-folder-checks-complete";
  switch (bench::prepare_generated_folder(root, marker)) {
    case bench::GeneratedFolder::complete: return true;
    case bench::GeneratedFolder::refused: return false;
    case bench::GeneratedFolder::empty: break;
  }
  fmt::print("generating {} entries in {} ...\n", top + top * sub + top * sub * files, root);
  for (int t = 0; t < top; ++t) {
    for (int s = 0; s < sub; ++s) {
      const fs::path folder = fs::path(root) / fmt::format("t{}", t) / fmt::format("s{}", s);
      fs::create_directories(folder);
      for (int f = 0; f < files; ++f) std::ofstream(folder / fmt::format("file{}.dat", f)) << f;
    }
  }
  return bench::finish_generated_folder(root, marker);
}

VolumeIndex walk_index(const std::string& root) {
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  if (!walked) {
    fmt::print(stderr, "walk failed: {}\n", walked.error());
    std::exit(1);
  }
  VolumeIndex index = build_volume_index(root, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
  renew_generation(index);
  return index;
}

// Adds a name to (and with `remove`, takes one from) every 100th leaf folder.
int change_folders(const std::string& root, int top, int sub, const std::string& tag, bool remove) {
  int changed = 0;
  for (int n = 0; n < top * sub; n += 100) {
    const fs::path folder = fs::path(root) / fmt::format("t{}", n / sub) / fmt::format("s{}", n % sub);
    std::ofstream(folder / ("added-" + tag)) << tag;
    if (remove) fs::remove(folder / "file0.dat");
    ++changed;
  }
  return changed;
}

void undo_changes(const std::string& root, int top, int sub, int files) {
  for (int n = 0; n < top * sub; n += 100) {
    const fs::path folder = fs::path(root) / fmt::format("t{}", n / sub) / fmt::format("s{}", n % sub);
    for (const char* tag : {"added-round", "added-restart"}) fs::remove(folder / tag);
    if (files > 0) std::ofstream(folder / "file0.dat") << 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/var/tmp/vorlisk-folder-checks-1m";
  const int top = bench::full_or_smoke(1000, 10);
  const int sub = 10;
  const int files = bench::full_or_smoke(100, 10);
  if (!generate(root, top, sub, files)) return 1;
  undo_changes(root, top, sub, files);
  fmt::print("{} logical processors, load average {}\n", std::thread::hardware_concurrency(), load_average());

  // Revalidation.
  const auto rescan_start = SteadyClock::now();
  VolumeIndex scanned = walk_index(root);
  const double rescan_s = seconds(SteadyClock::now() - rescan_start);
  const uint64_t entries = scanned.files + scanned.dirs;
  const uint64_t files_before = scanned.files;
  fmt::print("tree: {} entries ({} folders); full rescan (walk and build) {:.2f} s\n", entries, scanned.dirs, rescan_s);
  const std::string cache = encode_index_cache(scanned);
  {
    BenchLocation location(std::move(scanned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MonitorJob job;
    job.stop = stop;
    job.root = root;
    std::mutex m;
    std::condition_variable cv;
    std::vector<RevalidateRound> rounds;
    RevalidatePacing pacing;
    if (bench::smoke_run()) pacing.min_round = milliseconds{200};
    RevalidateHooks hooks;
    hooks.round_done = [&](const RevalidateRound& r) {
      std::lock_guard lock(m);
      rounds.push_back(r);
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
      cv.wait(lock, [&] { return rounds.size() >= n; });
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
               rounds[1].folders_checked, std::chrono::duration<double>(period).count(), changed,
               files_after - files_before, changed);
    for (const RevalidateRound& r : rounds) {
      fmt::print("  round {}: {} listed, {} change(s), {:.3f} s processor in {:.1f} s\n", r.round, r.folders_listed,
                 r.changes, std::chrono::duration<double>(r.processor).count(),
                 std::chrono::duration<double>(r.wall).count());
    }
    fmt::print("revalidation processor: {:.3f}% of one processor over {:.1f} s (target < 1%): {}; load {}\n", share,
               wall, bench::verdict(share < 1.0 && files_after - files_before == static_cast<uint64_t>(changed)),
               load_average());
  }
  undo_changes(root, top, sub, files);

  // Restart: the cache was taken before any change; now 1% of the folders change.
  const int changed = change_folders(root, top, sub, "restart", true);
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
  const double names_s = load_s + std::chrono::duration<double>(done.names_current).count();
  const double all_s = load_s + std::chrono::duration<double>(done.all_current).count();
  const auto peer_start = SteadyClock::now();
  VolumeIndex peer = walk_index(root);
  const double peer_s = seconds(SteadyClock::now() - peer_start);
  uint64_t files_now = 0;
  location.with_index([&](VolumeIndex& index) { files_now = index.files; });
  fmt::print("restart: cache loaded in {:.2f} s; {} folder(s) changed of {}, {} found changed, {} change(s) applied; "
             "files {} (fresh rescan {})\n",
             load_s, changed, peer.dirs + 1, done.folders_changed, done.changes, files_now, peer.files);
  fmt::print("restart: names current after {:.2f} s, rescan {:.2f} s (target below): {}\n", names_s, peer_s,
             bench::verdict(names_s < peer_s && files_now == peer.files));
  fmt::print("restart: everything current after {:.2f} s, rescan {:.2f} s (target below): {}; load {}\n", all_s,
             peer_s, bench::verdict(all_s < peer_s), load_average());
  undo_changes(root, top, sub, files);
  return 0;
}
