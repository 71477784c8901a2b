// Walk benchmark: generates (once) a tree of about 505,000 entries outside the
// repository, walks it with walk_tree (scan records with sizes and times) in both
// idle modes (and once with the stats batched through io_uring instead of one
// statx system call per entry), times the whole folder scan (walk and index build, as the
// console's --bench does), and times the peers fdfind -HI -u, du -s and gdu -n -p
// on the same tree, printing each peer's time divided by the walk's and by the
// scan's (above 1: ours is faster). Then the same pinned to two processors
// (sched_setaffinity for this process and its workers, taskset -c with the same two for the
// peers). Beside fdfind it says whether the shipped program's whole process
// stays within 1.2 times fdfind's pinned, and ahead of it on all processors.
//
// In these rounds the walk's workers run in background mode (nice 19, idle I/O
// class), as a refresh's do; the peers and the shipped program are run under
// "nice -n 19 ionice -c 3", so all compete on equal terms on a busy machine. Best of several warm runs each; the walk is also timed as a
// whole fresh process, as the peers are.
//
// Last, the loaded run: the walk, the shipped program's whole process, fdfind,
// du and gdu, quiet and under a busy loop on every processor at normal priority
// (the benchmark's own load, support/busy_load.h), a quiet and a loaded pass
// per round in turn, medians printed with the load average and, for a whole
// process, its processor time, which under load the wall time follows; beside
// each peer met or MISSED for the shipped program, with the cause where missed.
// Everything there runs as a user runs a scan and waits for it: at the user's
// own priority (the console's scan is one the user waits on), the peers too;
// the walk of a refresh, in background mode, is timed beside it.
//
// Usage: bench_walk [--loaded] [tree folder] [runs]   (default /tmp/vorlisk-walk-tree, 5)
// (--loaded: the loaded run alone)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/dir_listing.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "support/busy_load.h"
#include "scan/drive_scan.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"
#include "walk/folder_walk.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using vorlisk::bench::generate_folder_tree;
using vorlisk::bench::Peer;
using vorlisk::bench::PeerTime;
using vorlisk::bench::shipped_executable;
using vorlisk::bench::time_peer;
using vorlisk::bench::run_peer;
using vorlisk::bench::seconds_since;

// The real files listing with a lister of the bench's own.
struct ListingFiles final : vorlisk::LinuxFileAccess {
  explicit ListingFiles(vorlisk::DirLister* l) : lister(l) {}
  vorlisk::DirLister& folders() const override { return lister ? *lister : LinuxFileAccess::folders(); }
  vorlisk::DirLister* lister;
};

double best_walk(const std::string& root, int runs, vorlisk::IdleWait idle, size_t* entries,
                 vorlisk::DirLister* lister = nullptr,
                 vorlisk::WalkPriority priority = vorlisk::WalkPriority::background) {
  const vorlisk::LinuxPlatform platform(vorlisk::PlatformSeams{.files = std::make_shared<ListingFiles>(lister)});
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    vorlisk::ScanProgress progress;
    auto t0 = Clock::now();
    vorlisk::Result<vorlisk::ScanList> map =
        vorlisk::walk_tree(root, progress, platform, idle, priority);
    double t = seconds_since(t0);
    if (!map) {
      std::fprintf(stderr, "walk failed: %s\n", map.error().c_str());
      return -1;
    }
    *entries = map->size();
    best = std::min(best, t);
  }
  return best;
}

// The folder scan as the console's --bench runs it: walk, then index build.
double best_scan(const std::string& root, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    vorlisk::ScanProgress progress;
    auto t0 = Clock::now();
    vorlisk::Result<vorlisk::VolumeIndex> index = vorlisk::scan_folder_index(root, progress);
    double t = seconds_since(t0);
    if (!index) {
      std::fprintf(stderr, "scan failed: %s\n", index.error().c_str());
      return -1;
    }
    best = std::min(best, t);
  }
  return best;
}

// The index build alone, from a walk's output made beforehand each time.
double best_build(const std::string& root, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    vorlisk::ScanProgress progress;
    vorlisk::Result<vorlisk::ScanList> walked = vorlisk::walk_tree(root, progress, *vorlisk::real_platform());
    if (!walked) return -1;
    auto t0 = Clock::now();
    vorlisk::VolumeIndex index = vorlisk::build_volume_index(
        root, std::move(*walked), vorlisk::Stopwatch(*vorlisk::real_clock()), vorlisk::METHOD_WALK);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double best_fresh(const char* mode, const std::string& root, int runs) {
  double fresh = 1e9;
  for (int i = 0; i < runs; ++i) {
    double t = run_peer({"/proc/self/exe", mode, root});
    if (t >= 0) fresh = std::min(fresh, t);
  }
  return fresh;
}

constexpr double PINNED_BOUND_OF_FD = 1.2;

void round(const std::string& root, int runs, bool pinned) {
  std::printf("\n== %s (load average %s)\n", pinned ? ("pinned to processors " + vorlisk::bench::first_processors(2)).c_str() : "all processors",
              vorlisk::bench::load_average().c_str());
  size_t entries = 0;
  double walk_yield = best_walk(root, runs, vorlisk::IdleWait::yield, &entries);
  double walk_block = best_walk(root, runs, vorlisk::IdleWait::block, &entries);
  std::shared_ptr<vorlisk::DirLister> batched = vorlisk::make_system_dir_lister(vorlisk::StatMode::batched);
  double walk_batched = best_walk(root, runs, vorlisk::IdleWait::yield, &entries, batched.get());
  if (walk_yield < 0 || walk_block < 0) return;
  const double walk = vorlisk::DEFAULT_IDLE_WAIT == vorlisk::IdleWait::yield ? walk_yield : walk_block;
  std::printf("walk_tree, idle workers yield : %8.3f s  (%zu entries, %.0f entries/s)\n", walk_yield, entries,
              entries / walk_yield);
  std::printf("walk_tree, idle workers sleep : %8.3f s  (%.0f entries/s)\n", walk_block, entries / walk_block);
  std::printf("walk_tree, stats through uring: %8.3f s  (yield; for comparison)\n", walk_batched);
  // A whole process that walks (or scans) once, timed like the peers (start,
  // fresh heap, exit).
  double fresh = best_fresh("--walk-once", root, runs);
  std::printf("walk_tree in a fresh process  : %8.3f s\n", fresh);
  double scan = best_scan(root, runs);
  double scan_fresh = best_fresh("--scan-once", root, runs);
  std::printf("walk + index build            : %8.3f s  (fresh process %.3f s)\n", scan, scan_fresh);
  std::printf("index build alone             : %8.3f s\n", best_build(root, runs));
  // The shipped program's whole process (start, scan, statistics, exit), timed
  // as the peers are: the figure to set beside fdfind's whole process.
  const std::string exe = shipped_executable();
  PeerTime shipped;
  if (exe.empty()) {
    std::printf("%-30s: not built, skipped\n", "vorlisk --bench");
  } else {
    shipped = time_peer({exe, {exe, "--bench", root}}, runs, pinned);
    if (shipped.seconds < 0) std::printf("%-30s: failed\n", "vorlisk --bench");
    else std::printf("%-30s: %8.3f s  (whole process of %s)\n", "vorlisk --bench", shipped.seconds, exe.c_str());
  }
  const std::vector<Peer> peers = {
      {"fdfind", {"fdfind", "-HI", "-u", ".", root}},
      {"du", {"du", "-s", root}},
      {"gdu", {"gdu", "-n", "-p", root}},
  };
  for (const Peer& p : peers) {
    const PeerTime t = time_peer(p, runs, pinned);
    if (t.missing) {
      std::printf("%-30s: missing, skipped\n", p.tool.c_str());
      continue;
    }
    if (t.seconds < 0) {
      std::printf("%-30s: failed\n", t.line.c_str());
      continue;
    }
    const double best = t.seconds;
    std::printf("%-30s: %8.3f s  ratio peer/walk %.2f (sleeping workers %.2f, fresh process %.2f); "
                "peer/scan %.2f (fresh process %.2f)\n",
                t.line.c_str(), best, best / walk, best / walk_block, best / fresh, best / scan, best / scan_fresh);
    if (shipped.seconds > 0) {
      std::printf("%-30s  whole process against whole process: peer/vorlisk --bench %.2f\n", "", best / shipped.seconds);
      if (p.tool == "fdfind") {
        // The targets: at most 1.2 times fdfind's time on two processors,
        // ahead of it on all of them.
        const double bound = pinned ? PINNED_BOUND_OF_FD : 1.0;
        std::printf("%-30s  vorlisk --bench within %.1f times fdfind's time: %s\n", "", bound,
                    vorlisk::bench::verdict(shipped.seconds <= bound * best));
      }
    }
  }
}

// Processor time of the children waited for so far (this process's own
// includes the busy loops).
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a quiet or a loaded pass of the loaded run times: a name, one run, and
// the times and processor times of its runs.
struct Timed {
  std::string name;
  std::function<double()> once;
  std::vector<double> times;
  std::vector<double> cpu;  // a whole process's processor time of each run (0 inside this one)
  void run() {
    const double cpu_before = children_cpu_seconds();
    const double s = once();
    if (s < 0) return;
    times.push_back(s);
    cpu.push_back(children_cpu_seconds() - cpu_before);
  }
};

// Why the shipped scan stays behind a peer, from what was measured: fdfind
// reads no sizes; a walk within the peer's time leaves the index build (sorted
// names, marks, folder totals), which the peers do not make; otherwise the
// walk itself. All run at the same priority as the busy loops, so under load
// each gets its share of the processors and its wall time follows the
// processor time it needs.
std::string cause_beside(const std::string& peer, size_t entries, double walk, double peer_time) {
  if (peer == "fdfind") {
    return fmt::format("stats every entry for its size ({} statx calls); fdfind stats none", entries);
  }
  if (walk <= peer_time) {
    return fmt::format("the index build after the walk (the walk alone takes {:.2f}x {}'s time)", walk / peer_time,
                       peer);
  }
  return fmt::format("the walk itself takes {:.2f}x {}'s time", walk / peer_time, peer);
}

// The walk, the shipped program and the peers, quiet and under the benchmark's
// own load, one run of each per pass, a quiet pass and a loaded pass per round
// in turn, so that both see the same other work on the machine.
void loaded_round(const std::string& root, int runs) {
  const std::string exe = shipped_executable();
  struct Pair {
    Timed quiet, loaded;
  };
  std::vector<Pair> timed;
  size_t entries = 0;
  auto add = [&](const std::string& name, std::function<double()> once) {
    timed.push_back({Timed{name, once, {}, {}}, Timed{name, once, {}, {}}});
  };
  add("walk_tree, waited on", [&] {
    return best_walk(root, 1, vorlisk::IdleWait::block, &entries, nullptr, vorlisk::WalkPriority::waited_on);
  });
  add("walk_tree, background refresh", [&] { return best_walk(root, 1, vorlisk::IdleWait::block, &entries); });
  if (!exe.empty()) {
    add("vorlisk --bench", [&] { return vorlisk::bench::time_peer_as_waited_on({exe, {exe, "--bench", root}}, 1).seconds; });
  }
  const std::vector<Peer> peers = {
      {"fdfind", {"fdfind", "-HI", "-u", ".", root}},
      {"du", {"du", "-s", root}},
      {"gdu", {"gdu", "-n", "-p", root}},
  };
  for (const Peer& p : peers) {
    if (!vorlisk::bench::have_tool(p.tool.c_str())) {
      std::printf("%-30s: missing, skipped\n", p.tool.c_str());
      continue;
    }
    add(p.tool, [p] { return vorlisk::bench::time_peer_as_waited_on(p, 1).seconds; });
  }
  std::printf("\n== quiet and loaded, %d interleaved rounds (load average %s at the start)\n", runs,
              vorlisk::bench::load_average().c_str());
  std::string load_seen;
  for (int r = 0; r < runs; ++r) {
    for (Pair& t : timed) t.quiet.run();
    vorlisk::bench::BusyLoad load;
    for (Pair& t : timed) t.loaded.run();
    load_seen = load.describe();
  }
  auto report = [&](bool loaded) {
    std::printf("\n-- %s\n", loaded ? ("under " + load_seen).c_str() : "quiet (no load of the benchmark's own)");
    double shipped = -1, walk = -1;
    for (const Pair& p : timed) {
      if (p.quiet.name == "vorlisk --bench") shipped = median((loaded ? p.loaded : p.quiet).times);
      if (p.quiet.name == "walk_tree, waited on") walk = median((loaded ? p.loaded : p.quiet).times);
    }
    for (const Pair& p : timed) {
      const Timed& t = loaded ? p.loaded : p.quiet;
      const double m = median(t.times);
      if (m < 0) {
        std::printf("%-30s: failed\n", t.name.c_str());
        continue;
      }
      // Under load every process gets its share of the processors, so the wall
      // time follows the processor time a run needs: printed beside it.
      std::printf("%-30s: %8.3f s  median of %zu", t.name.c_str(), m, t.times.size());
      if (median(t.cpu) > 0) std::printf(", processor time %.3f s", median(t.cpu));
      std::printf("\n");
      const bool peer = t.name != "vorlisk --bench" && t.name.rfind("walk_tree", 0) != 0;
      if (peer && shipped > 0) {
        const bool met = shipped <= m;
        std::printf("%-30s  vorlisk --bench within %s's time: %s (%.2fx its time)%s\n", "", t.name.c_str(),
                    vorlisk::bench::verdict(met), shipped / m,
                    met ? "" : ("; cause: " + cause_beside(t.name, entries, walk, m)).c_str());
      }
    }
  };
  report(false);
  report(true);
  std::printf("load average after the loaded run: %s\n", vorlisk::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--walk-once") {
    vorlisk::ScanProgress progress;
    return vorlisk::walk_tree(argv[2], progress, *vorlisk::real_platform()).ok() ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--scan-once") {
    vorlisk::ScanProgress progress;
    return vorlisk::scan_folder_index(argv[2], progress).ok() ? 0 : 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed, also into a file
  const bool loaded_only = argc > 1 && std::string(argv[1]) == "--loaded";
  if (loaded_only) {
    --argc;
    ++argv;
  }
  std::string root = argc > 1 ? argv[1] : vorlisk::bench::default_folder_tree();
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(5, 1);
  if (!generate_folder_tree(root)) {
    std::fprintf(stderr, "cannot generate %s\n", root.c_str());
    return 1;
  }
  size_t entries = 0;
  (void)best_walk(root, 1, vorlisk::IdleWait::yield, &entries);  // warms the caches
  if (loaded_only) {
    loaded_round(root, runs);
    return 0;
  }
  round(root, runs, /*pinned=*/false);
  if (!vorlisk::bench::pin_to_two_processors()) return 1;
  round(root, runs, /*pinned=*/true);
  vorlisk::bench::unpin_processors();
  loaded_round(root, runs);
  return 0;
}
