// File-system feed benchmark (as root): how soon a change shows in a folder
// location's index, how the feed copes with a burst, and that it takes no
// inotify watch.
//
//   bench_feed [--dir PATH] [--files N] [--folders N] [--samples N] [--rounds N]
//              (defaults: a fresh folder below /tmp, 50000 files, 1000 folders, 200 samples,
//              3 rounds)
//
// Change to search: a file created in an indexed folder, timed until a name
// search of the index finds it (p50 target 0.5 s, p99 1 s), directly (this
// process follows the feed) and through the helper (a helper served by this
// process on a socket of its own, followed as a member follows it).
// Burst: --files files in --folders folders written ("extracted") and then
// deleted; after each ends, the time until the index equals a fresh scan of
// the tree (files, folders, bytes; target 2 s), the extraction time with the
// feed against without it (target at most 1.3 times), and the processor time
// of the feed's threads per event (the monitor's and its reader's). Each round extracts once without the feed
// and once with it, so that both see the same load; the medians are judged.
// inotify watches: read from /proc/self/fdinfo (target 0).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "monitor/bench_location.h"
#include "index/scan_progress.h"
#include "monitor/folder_feed.h"
#include "monitor/helper_feed.h"
#include "service/server/helper_server.h"
#include "scan/drive_scan.h"
#include "support/peer_tools.h"
#include "support/verdict.h"

namespace fs = std::filesystem;
using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Location = bench::BenchLocation;
using bench::QuietPlatform;

std::tuple<uint64_t, uint64_t, uint64_t> fresh_totals(const std::string& root, const ScanEnvironment& env) {
  ScanProgress progress;
  Result<VolumeIndex> index = scan_folder_index(root, progress, env);
  if (!index) return {0, 0, 0};
  return {index->files, index->dirs, index->total_bytes};
}

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

double extract(const std::string& root, int files, int folders) {
  const auto start = SteadyClock::now();
  for (int d = 0; d < folders; ++d) {
    const std::string folder = root + "/x/d" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = d; f < files; f += folders) std::ofstream(folder + "/f" + std::to_string(f)) << "content " << f;
  }
  return seconds_since(start);
}

// Seconds from `since` until the index first equaled a fresh scan (or `bound`
// passed). The index is watched from `since` on by a thread of its own while
// the fresh scan, the oracle, runs: its own time is not the feed's.
double until_equal(Location& location, const std::string& root, const ScanEnvironment& env, double bound,
                   SteadyClock::time_point since) {
  using Totals = std::tuple<uint64_t, uint64_t, uint64_t>;
  std::mutex m;
  std::vector<std::pair<SteadyClock::time_point, Totals>> seen;  // each new state with its time
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    Totals last{~0ull, ~0ull, ~0ull};
    while (!done.load() && seconds_since(since) < bound) {
      const Totals now = location.totals();
      if (now != last) {
        std::lock_guard lock(m);
        seen.emplace_back(SteadyClock::now(), now);
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Totals want = fresh_totals(root, env);
  double at = bound;
  while (seconds_since(since) < bound) {
    {
      std::lock_guard lock(m);
      // The last state the index took before now: equal once the feed settled.
      if (!seen.empty() && seen.back().second == want) {
        at = std::chrono::duration<double>(seen.back().first - since).count();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done.store(true);
  watcher.join();
  return std::max(at, 0.0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The threads of this process now (their ids).
std::vector<std::string> task_ids() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The processor time of thread `tid` of this process (its schedstat's first field).
double task_cpu_seconds(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

int inotify_watches() {
  int watches = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) watches += line.rfind("inotify wd:", 0) == 0;
  }
  return watches;
}

// Creates `samples` files in the location, each timed until the index holds it.
void change_to_search(Location& location, const std::string& root, int samples, std::string_view how) {
  std::vector<double> waits;
  for (int i = 0; i < samples; ++i) {
    const std::string name = fmt::format("probe-{}-{}", how, i);
    const auto made = SteadyClock::now();
    std::ofstream(root + "/a/" + name) << "p";
    while (!location.holds(name) && seconds_since(made) < 5) std::this_thread::sleep_for(std::chrono::microseconds(500));
    waits.push_back(seconds_since(made));
  }
  std::sort(waits.begin(), waits.end());
  const double p50 = waits[waits.size() / 2];
  const double p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  fmt::print("change to search, {}: p50 {:.3f} s (target 0.5 s: {}), p99 {:.3f} s (target 1 s: {}), load {}\n",
             how, p50, bench::verdict(p50 <= 0.5), p99, bench::verdict(p99 <= 1.0), bench::load_average());
}

// The same through a helper served by this process on a socket of its own:
// the location follows the helper's feed as a member's would.
void through_helper(const std::string& root, int samples, const std::shared_ptr<QuietPlatform>& platform,
                    const ScanEnvironment& env) {
  const std::string socket = fs::path(root).parent_path() / "helper.sock";
  HelperServerOptions options;
  options.socket_path = socket;
  options.serve.platform = platform;
  Result<std::unique_ptr<HelperServer>> server = HelperServer::open(options);
  if (!server) {
    fmt::print("change to search, through the helper: no helper socket ({}), load {}\n", server.error(),
               bench::load_average());
    return;
  }
  std::thread serving([&] { (*server)->serve(); });
  ::setenv(HELPER_SOCKET_ENV, socket.c_str(), 1);
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index(root, progress, env);
  if (scanned) {
    Location location(std::move(*scanned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> feeding{false};
    std::string error;
    FolderFeedEnvironment feed_env;
    feed_env.monitor.platform = platform;
    feed_env.events.mode = [&](std::string_view, std::string_view) { feeding.store(true); };
    std::atomic<bool> ended{false};
    std::thread monitor([&] {
      Status outcome = helper_feed_monitor(location, FolderFeedJob{2, root, stop}, feed_env);
      if (!outcome) error = outcome.error();
      ended.store(true);
    });
    while (!feeding.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (feeding.load()) change_to_search(location, root, samples, "through the helper");
    stop->store(true);
    monitor.join();
    if (!error.empty()) fmt::print("change to search, through the helper: no feed ({})\n", error);
  }
  ::unsetenv(HELPER_SOCKET_ENV);
  (*server)->close();
  serving.join();
  // The connection's own thread ends once it sees the client gone.
  while ((*server)->active_connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int files = 50'000, folders = 1'000, samples = 200, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    if (arg == "--files") files = std::atoi(argv[i + 1]);
    if (arg == "--folders") folders = std::atoi(argv[i + 1]);
    if (arg == "--samples") samples = std::atoi(argv[i + 1]);
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) {
    fmt::print("bench_feed: the change feed needs root; nothing measured\n");
    return 0;
  }
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / fmt::format("vorlisk-bench-feed-{}", getpid());
  const std::string root = dir + "/loc";
  fs::remove_all(root);
  fs::create_directories(root + "/a");
  auto platform = std::make_shared<QuietPlatform>();
  const ScanEnvironment env = scan_environment(platform);

  std::vector<double> plain_all, fed_all, ratio_all, settle_extract_all, settle_delete_all, per_event_all;
  int watches = -1;
  for (int round = 1; round <= rounds; ++round) {
    // Extraction without the feed, as the base of this round.
    const double plain_extract = extract(root, files, folders);
    fs::remove_all(root + "/x");

    ScanProgress progress;
    Result<VolumeIndex> scanned = scan_folder_index(root, progress, env);
    if (!scanned) {
      fmt::print("bench_feed: scan failed: {}\n", scanned.error());
      return 1;
    }
    Location location(std::move(*scanned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> feeding{false};
    std::string mode_reason;
    FolderFeedEnvironment feed_env;
    feed_env.monitor.platform = platform;
    std::atomic<int> reread{0};  // queue overflows, each answered by reading the location again
    feed_env.events.reconciled = [&] { ++reread; };
    feed_env.events.mode = [&](std::string_view mode, std::string_view reason) {
      mode_reason = std::string(mode) + " " + std::string(reason);
      feeding.store(true);
    };
    const std::vector<std::string> tasks_before = task_ids();
    std::thread monitor([&] { folder_feed_monitor(location, FolderFeedJob{1, root, stop}, feed_env); });
    while (!feeding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The monitor's thread and those it started (its feed's reader).
    std::vector<std::string> feed_tasks;
    const std::vector<std::string> tasks_after = task_ids();
    std::set_difference(tasks_after.begin(), tasks_after.end(), tasks_before.begin(), tasks_before.end(),
                        std::back_inserter(feed_tasks));
    const auto feed_cpu = [&] {
      double sum = 0;
      for (const std::string& tid : feed_tasks) sum += task_cpu_seconds(tid);
      return sum;
    };
    if (mode_reason.rfind("feed", 0) != 0) {
      fmt::print("bench_feed: no feed: {}\n", mode_reason);
      stop->store(true);
      monitor.join();
      return 1;
    }

    if (round == 1) {
      // Change to search, directly and through the helper.
      change_to_search(location, root, samples, "directly");
      through_helper(root, samples, platform, env);
    }

    // Burst.
    const double cpu_before = feed_cpu();
    const double fed_extract = extract(root, files, folders);
    const double settle_extract = until_equal(location, root, env, 60, SteadyClock::now());
    const auto delete_start = SteadyClock::now();
    fs::remove_all(root + "/x");
    const double delete_time = seconds_since(delete_start);
    const double settle_delete = until_equal(location, root, env, 60, SteadyClock::now());
    const double cpu = feed_cpu() - cpu_before;
    // At least a create, a write and a close per file, a create and a delete per entry.
    const double events = 3.0 * files + folders + files + folders;
    const double ratio = fed_extract / std::max(plain_extract, 1e-9);
    fmt::print("burst round {}: extraction {:.2f} s with the feed, {:.2f} s without ({:.2f}x); equal to a fresh scan "
               "{:.2f} s after the extraction, {:.2f} s after the deletion ({:.2f} s); feed processor {:.2f} s, "
               "{:.1f} us per event (about {:.0f} events); {} queue overflow(s) read again; load {}\n",
               round, fed_extract, plain_extract, ratio, settle_extract, settle_delete, delete_time, cpu,
               cpu / events * 1e6, events, reread.load(), bench::load_average());
    std::fflush(stdout);  // each round as it ends
    plain_all.push_back(plain_extract);
    fed_all.push_back(fed_extract);
    ratio_all.push_back(ratio);
    settle_extract_all.push_back(settle_extract);
    settle_delete_all.push_back(settle_delete);
    per_event_all.push_back(cpu / events * 1e6);
    watches = inotify_watches();
    stop->store(true);
    monitor.join();
  }
  const double ratio = median(ratio_all);
  const double settle_extract = median(settle_extract_all), settle_delete = median(settle_delete_all);
  fmt::print("burst of {} files in {} folders (median of {} rounds): extraction {:.2f} s with the feed, {:.2f} s "
             "without: {:.2f}x (target at most 1.3x: {}), load {}\n",
             files, folders, rounds, median(fed_all), median(plain_all), ratio, bench::verdict(ratio <= 1.3),
             bench::load_average());
  fmt::print("  index equals a fresh scan {:.2f} s after the extraction (target 2 s: {}), {:.2f} s after the "
             "deletion (target 2 s: {}), load {}\n",
             settle_extract, bench::verdict(settle_extract <= 2), settle_delete, bench::verdict(settle_delete <= 2),
             bench::load_average());
  fmt::print("  processor time of the feed: {:.1f} us per event, load {}\n", median(per_event_all),
             bench::load_average());
  fmt::print("inotify watches used: {} (target 0: {}), load {}\n", watches, bench::verdict(watches == 0),
             bench::load_average());
  if (own_dir) fs::remove_all(dir);
  return 0;
}
