// btrfs generations benchmark (as root): a folder location on a btrfs
// subvolume mounted alone (-o subvol=), where the feed's file-system mark
// fails, followed by its generations.
//
//   bench_btrfs_generations [--files N] [--samples N] [--idle-s N]
//                           (defaults: 20000 files, 30 samples, 20 s idle)
//
// The image and its mount are made in a mount namespace of this process's own
// (gone with it), below a fresh folder in /tmp.
// Idle cost: the processor time of the whole process while the location is
// idle, as a share of one processor (target under 0.2%).
// Change to search: a file created in the location, timed until the index
// holds it (p50 and max; target 1 s).
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/scan_progress.h"
#include "monitor/bench_location.h"
#include "monitor/folder_feed.h"
#include "scan/drive_scan.h"
#include "support/peer_tools.h"
#include "support/verdict.h"

namespace fs = std::filesystem;
using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;

namespace {

double process_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  int files = 20'000, samples = 30, idle_s = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    else if (flag == "--samples") samples = std::atoi(argv[i + 1]);
    else if (flag == "--idle-s") idle_s = std::atoi(argv[i + 1]);
  }
  if (::geteuid() != 0) {
    fmt::print("bench_btrfs_generations: needs root (the tree search and the mount)\n");
    return 0;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fmt::print("bench_btrfs_generations: no private mount namespace\n");
    return 1;
  }
  char pattern[] = "/tmp/vorlisk-bench-btrfs-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string scratch = pattern, image = scratch + "/fs.img", dir = scratch + "/mnt";
  fs::create_directories(dir);
  if (!run("truncate -s 1G " + image + " && mkfs.btrfs -q -f " + image + " >/dev/null && mount -o loop " + image +
           " " + dir + " && btrfs -q subvolume create " + dir + "/sv && umount " + dir +
           " && mount -o loop,subvol=sv " + image + " " + dir)) {
    fmt::print("bench_btrfs_generations: the subvolume could not be made and mounted\n");
    fs::remove_all(scratch);
    return 1;
  }
  const std::string root = dir + "/loc";
  for (int i = 0; i < files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i)) << std::string(static_cast<size_t>(i % 5000), 'x');
  }
  auto platform = std::make_shared<bench::QuietPlatform>();
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index(root, progress, scan_environment(platform, {}, nullptr));
  int status = 0;
  if (!scanned) {
    fmt::print("bench_btrfs_generations: scan failed: {}\n", scanned.error());
    status = 1;
  } else {
    bench::BenchLocation location(std::move(*scanned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    std::string mode;
    FolderFeedEnvironment env;
    env.monitor.platform = platform;
    env.events.mode = [&](std::string_view m, std::string_view reason) {
      mode = std::string(m) + (reason.empty() ? "" : ": " + std::string(reason));
      started.store(true);
    };
    std::thread monitor([&] { folder_feed_monitor(location, FolderFeedJob{1, root, stop}, env); });
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fmt::print("location of {} files in {} folders, mode {}, a turn every {} ms\n", files, (files + 99) / 100, mode,
               env.generation_every.count());
    // Let the first turns settle what the start wrote (its reads' access times).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu_before = process_cpu_s();
    const auto idle_from = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const double share = (process_cpu_s() - cpu_before) /
                         std::chrono::duration<double>(SteadyClock::now() - idle_from).count();
    fmt::print("idle cost: {:.4f}% of one processor over {} s (target under 0.2%: {}), load {}\n", share * 100,
               idle_s, bench::verdict(share < 0.002), bench::load_average());
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
      const std::string name = "new-" + std::to_string(i);
      const auto made = SteadyClock::now();
      std::ofstream(root + "/d" + std::to_string(i % 100) + "/" + name) << "n";
      while (!location.holds(name) && SteadyClock::now() - made < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      latencies.push_back(std::chrono::duration<double>(SteadyClock::now() - made).count());
      // Start the next sample at another moment of the turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(137));
    }
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies[latencies.size() / 2], worst = latencies.back();
    fmt::print("change to search: p50 {:.3f} s, max {:.3f} s over {} changes (target 1 s: {}), load {}\n", p50, worst,
               samples, bench::verdict(worst <= 1.0), bench::load_average());
    stop->store(true);
    monitor.join();
  }
  ::umount2(dir.c_str(), MNT_DETACH);
  fs::remove_all(scratch);
  return status;
}
