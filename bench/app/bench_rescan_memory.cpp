// Rescan memory benchmark: the resident size of a process that scans the same
// generated folder tree (bench/support, about 505,000 entries) once and then
// again and again, each index registered in place of the one before, as the
// scan command does. Scans run on one long-lived worker thread, as the
// command's blocking pool runs them; the folder walk and the build start their
// own threads. It prints the resident size before the first scan, after it,
// and after the last rescan, with the target: after N rescans within 1.2 times
// the size after one scan. With --untuned first, the allocator keeps its
// defaults (tune_allocator is not called), for comparison; the registration
// still hands freed memory back.
//
//   bench_rescan_memory [--untuned] [tree folder] [rescans]   (default /tmp/vorlisk-walk-tree, 12)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/registry.h"
#include "platform/memory_hint.h"
#include "scan/drive_scan.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

constexpr double TARGET_RATIO = 1.2;

// Resident bytes of this process, from /proc/self/statm (its second field).
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class QuietLines final : public vorlisk::LineSink {
 public:
  void line(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const bool untuned = argc > 1 && std::string(argv[1]) == "--untuned";
  if (untuned) {
    --argc;
    ++argv;
  } else {
    vorlisk::tune_allocator();
  }
  const std::string root = argc > 1 ? argv[1] : vorlisk::bench::default_folder_tree();
  const int rescans = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(12, 2);
  if (!vorlisk::bench::generate_folder_tree(root)) {
    std::fprintf(stderr, "cannot generate %s\n", root.c_str());
    return 1;
  }
  vorlisk::AppState state;
  QuietLines lines;
  const double before = resident_mib();
  double after_one = 0, after_all = 0;
  size_t records = 0;
  bool failed = false;
  std::thread worker([&] {
    for (int scan = 0; scan <= rescans && !failed; ++scan) {
      vorlisk::ScanProgress progress;
      vorlisk::Result<vorlisk::VolumeIndex> index = vorlisk::scan_folder_index(root, progress);
      if (!index) {
        std::fprintf(stderr, "scan failed: %s\n", index.error().c_str());
        failed = true;
        return;
      }
      records = index->records.size();
      (void)vorlisk::register_volume(state, std::move(*index), lines, std::nullopt);
      if (scan == 0) after_one = resident_mib();
    }
    after_all = resident_mib();
  });
  worker.join();
  if (failed) return 1;
  const double ratio = after_all / after_one;
  std::printf("allocator                      : %s\n", untuned ? "defaults" : "tuned (tune_allocator)");
  std::printf("resident before the first scan : %8.1f MiB\n", before);
  std::printf("resident after one scan        : %8.1f MiB  (%zu records)\n", after_one, records);
  std::printf("resident after %2d rescans      : %8.1f MiB  ratio %.2f (target <= %.1f) %s\n", rescans,
              after_all, ratio, TARGET_RATIO, vorlisk::bench::verdict(ratio <= TARGET_RATIO));
  return 0;
}
