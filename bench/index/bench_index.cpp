// Index build benchmark: how fast Vorlisk turns a scanner's output into the
// searchable in-memory index, and how much memory that index keeps per record.
//
//   bench_index [--repeat N] [record counts...]     (default: 1000000 5000000)
//
// For each count it generates a realistic drive (see bench/support), builds the
// index from it N times (default 3; each build consumes a freshly generated scan)
// and prints the best and median build time, records per second, and the bytes
// per record both as the index accounts them (memory_bytes) and as the process's
// resident memory grew (from /proc/self/statm, after the scan was released).
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/volume_index.h"
#include "support/generate_records.h"
#include "support/grouped.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

using vorlisk::ScanMap;
using vorlisk::VolumeIndex;

// The targets: a build of 1,000,000 records in under 0.6 s, and at most 128
// resident bytes per record at any size.
constexpr size_t TARGET_RECORDS = 1000000;
constexpr double TARGET_SECONDS = 0.6;
constexpr double TARGET_BYTES_PER_RECORD = 128;

// Resident bytes of this process; freed heap memory is handed back first so
// that the figure shows what is really held.
long long resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long long total_pages = 0, resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * sysconf(_SC_PAGESIZE);
}

// Processor time of all threads of this process, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  double index_bytes_per_record = 0;
  double rss_bytes_per_record = 0;
};

using vorlisk::bench::grouped;

// The machine's load: other programs competing for the processors and memory
// make every figure worse, so the report says how busy the machine was.
void describe_machine() {
  std::ifstream loadavg("/proc/loadavg");
  double one_minute = 0;
  loadavg >> one_minute;
  fmt::print("Machine: {} logical processors, load average {:.1f} over the last minute{}.\n",
             std::thread::hardware_concurrency(), one_minute,
             one_minute > 1.0 ? " (other programs are running; figures are best on an idle machine)" : "");
}

void describe(const VolumeIndex& index) {
  fmt::print("  generated drive:    {} files, {} folders, {:.1f} GiB allocated, {} name bytes\n",
             grouped(index.files), grouped(index.dirs),
             static_cast<double>(index.total_bytes) / (1024.0 * 1024 * 1024),
             grouped(index.names.size()));
}

Run build_once(size_t count, bool first) {
  const long long before = resident_bytes();
  ScanMap scan = vorlisk::bench::generate_scan_records(count);
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  VolumeIndex index = vorlisk::build_volume_index("C:", std::move(scan), vorlisk::Stopwatch(*vorlisk::real_clock()),
                                                  vorlisk::METHOD_MFT);
  const auto end = std::chrono::steady_clock::now();
  const double cpu_used = cpu_seconds() - cpu_before;
  const long long after = resident_bytes();
  if (first) describe(index);
  Run run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.cpu_seconds = cpu_used;
  run.index_bytes_per_record = static_cast<double>(index.memory_bytes()) / static_cast<double>(count);
  run.rss_bytes_per_record = static_cast<double>(after - before) / static_cast<double>(count);
  return run;
}

void bench_count(size_t count, int repeat) {
  fmt::print("\n{} records\n", grouped(count));
  std::vector<Run> runs;
  for (int i = 0; i < repeat; ++i) runs.push_back(build_once(count, i == 0));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& best = runs.front();
  const Run& median = runs[runs.size() / 2];
  std::string verdict;
  if (count == TARGET_RECORDS) {
    verdict = fmt::format(" (target under {:.0f} ms: {})", TARGET_SECONDS * 1e3,
                          vorlisk::bench::verdict(best.seconds < TARGET_SECONDS));
  }
  fmt::print("  build time:         best {:.0f} ms, median {:.0f} ms over {} builds{}\n",
             best.seconds * 1e3, median.seconds * 1e3, runs.size(), verdict);
  fmt::print("  records per second: {:.2f} million (processor time of that build: {:.0f} ms over all threads)\n",
             static_cast<double>(count) / best.seconds / 1e6, best.cpu_seconds * 1e3);
  fmt::print("  memory per record:  {:.1f} bytes held by the index, {:.1f} bytes of resident memory growth "
             "(target at most {:.0f}) {}\n",
             best.index_bytes_per_record, best.rss_bytes_per_record, TARGET_BYTES_PER_RECORD,
             vorlisk::bench::verdict(best.index_bytes_per_record <= TARGET_BYTES_PER_RECORD));
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = vorlisk::bench::full_or_smoke(3, 1);
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    char* end = nullptr;
    const unsigned long long count = std::strtoull(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || count == 0 || count > vorlisk::MAX_INDEX_RECORDS) {
      std::fprintf(stderr, "usage: bench_index [--repeat N] [record counts...]\n");
      return 2;
    }
    counts.push_back(static_cast<size_t>(count));
  }
  if (counts.empty()) counts = vorlisk::bench::full_or_smoke<std::vector<size_t>>({1000000, 5000000}, {20000});

  fmt::print("Vorlisk index build benchmark\n");
  fmt::print("Builds the searchable index of a generated drive (names sorted, lower-cased name block,\n"
             "record lookup, system marks, folder totals), as after a scan. Times cover the build only,\n"
             "not the generation of the scanner output.\n");
  describe_machine();
  for (size_t count : counts) bench_count(count, repeat);
  return 0;
}
