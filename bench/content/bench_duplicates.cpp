// Duplicate grouping over a 5,000,000-record index (generated scanner output of
// a realistic drive, built into a real index once): find_duplicate_groups and
// the reply's JSON, without and with the system areas, best of several runs. No file is read, so no peer program
// does the same work; the figure is the command's own time under the lock.
//
// Usage: bench_duplicates [records] [runs]   (default 5000000, 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "content/duplicates.h"
#include "support/best_of.h"
#include "support/generate_records.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : vorlisk::bench::full_or_smoke<size_t>(5'000'000, 20'000);
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(3, 1);
  auto start = Clock::now();
  vorlisk::VolumeIndex index =
      vorlisk::build_volume_index("C:", vorlisk::bench::generate_scan_records(records),
                                 vorlisk::Stopwatch(*vorlisk::real_clock()), vorlisk::METHOD_MFT);
  std::printf("index of %zu records built in %.1f s\n", records,
              std::chrono::duration<double>(Clock::now() - start).count());
  vorlisk::DuplicateSource source{1, &index};
  for (bool include_system : {false, true}) {
    vorlisk::DuplicateOptions options;
    options.include_system = include_system;
    vorlisk::DuplicateReport report;
    size_t json_bytes = 0;
    double best = vorlisk::bench::best_seconds(runs, [&] {
      report = vorlisk::find_duplicate_groups({&source, 1}, options);
      json_bytes = vorlisk::duplicate_report_json(report).size();
      return true;
    });
    std::printf("  find_duplicates%s  %.3f s  (target < 1 s: %s; load %s)\n",
                include_system ? " includeSystem" : "              ", best, vorlisk::bench::verdict(best < 1.0),
                vorlisk::bench::load_average().c_str());
    std::printf("    %llu files taken, %llu groups, %llu bytes reclaimable, reply %zu bytes\n",
                static_cast<unsigned long long>(report.scanned), static_cast<unsigned long long>(report.total_groups),
                static_cast<unsigned long long>(report.total_reclaimable), json_bytes);
  }
  return 0;
}
