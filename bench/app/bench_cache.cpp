// Index cache benchmark: save and load of a large index, against reading the
// file's bytes alone.
//
//   bench_cache [--repeat N] [--restores N] [--load] [record count]
//                                   (default: 1000000, 3 repeats)
//
// It builds an index from generated drive records (see bench/support), saves it
// to a cache file in a temporary data folder, then loads it back (read, decode,
// rebuild of the index) both the start-up way and the reference way (a scan map
// and the full build), and reads the same file's bytes without decoding. It
// prints the best save time, the best load times split into read, decode and
// rebuild, the plain read time, the file size, and how load compares with the
// targets (load + rebuild under 1 s, and under 80 ms at 1,000,000 records;
// within 3x of reading the bytes). Each figure is the best of the repeats:
// other work on the machine only adds time. It runs with the program's own
// allocator settings (tune_allocator), so it sees the page faults the program
// sees. --restores N times only the start-up load, N times (for a profiler),
// on the four processors and then on the first of them alone, and prints for
// each the median and the best, and the median against 80 ms at a million
// records, with the load average. --load runs it all again under busy
// loops on every processor it runs on, quiet and loaded rounds interleaved.
// It runs pinned to the first four processors of the set it was started with.
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/cache_store.h"
#include "platform/file_access.h"
#include "platform/memory_hint.h"
#include "platform/platform.h"
#include "platform/durable_file.h"
#include "support/busy_load.h"
#include "support/generate_records.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the whole process (all threads). On a machine that other
// work keeps busy, wall time mostly measures waiting for a core; this does not.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct LoadTimes {
  double read = 0;
  double decode = 0;
  double rebuild = 0;
  double cpu = 0;  // processor time of read, decode and rebuild together
  double total() const { return read + decode + rebuild; }
};

// Drops the file's pages from the page cache (it was flushed by the save, so its
// pages are clean), so that the next read comes from the disk.
void evict(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the file, then times decode(bytes) and rebuild(decoded).
template <class Decode, class Rebuild>
LoadTimes timed_load_with(const std::string& path, size_t expected_records, Decode&& decode, Rebuild&& rebuild) {
  LoadTimes load;
  const double cpu_start = process_cpu_seconds();
  auto start = Clock::now();
  // Read as start-up reads it: into a page-aligned buffer.
  vorlisk::Result<vorlisk::AlignedBytes> bytes =
      vorlisk::read_whole_file_aligned(path, vorlisk::MAX_INDEX_CACHE_FILE_BYTES);
  load.read = seconds_since(start);
  if (!bytes.ok()) std::exit(1);
  start = Clock::now();
  auto decoded = decode(std::move(bytes).value());
  load.decode = seconds_since(start);
  if (!decoded.ok()) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
    std::exit(1);
  }
  start = Clock::now();
  vorlisk::Result<vorlisk::VolumeIndex> rebuilt = rebuild(std::move(decoded).value());
  load.rebuild = seconds_since(start);
  if (!rebuilt.ok() || rebuilt.value().records.size() != expected_records) {
    std::fprintf(stderr, "rebuild failed\n");
    std::exit(1);
  }
  load.cpu = process_cpu_seconds() - cpu_start;
  return load;
}

// The reference load: decoding into a scan map, then the full build from it.
LoadTimes timed_reference_load(const std::string& path, size_t expected_records) {
  return timed_load_with(
      path, expected_records,
      [](vorlisk::AlignedBytes bytes) {
        vorlisk::Result<vorlisk::DecodedCache> decoded = vorlisk::decode_index_cache(bytes);
        bytes = vorlisk::AlignedBytes();  // as the loader did: the bytes go before the rebuild
        return decoded;
      },
      [](vorlisk::DecodedCache&& decoded) { return vorlisk::rebuild_cached_index(std::move(decoded)); });
}

// The load of start-up (load_index_caches): flat decoding, then the rebuild that
// checks the saved order.
LoadTimes timed_load(const std::string& path, size_t expected_records) {
  return timed_load_with(
      path, expected_records, [](vorlisk::AlignedBytes bytes) { return vorlisk::decode_flat_cache(std::move(bytes)); },
      [](vorlisk::FlatCache&& decoded) { return vorlisk::rebuild_flat_cache(std::move(decoded)); });
}

struct ReadTimes {
  double wall = 0;
  double cpu = 0;
};

ReadTimes timed_read(const std::string& path) {
  const double cpu_start = process_cpu_seconds();
  auto start = Clock::now();
  vorlisk::Result<vorlisk::AlignedBytes> raw =
      vorlisk::read_whole_file_aligned(path, vorlisk::MAX_INDEX_CACHE_FILE_BYTES);
  ReadTimes t{seconds_since(start), process_cpu_seconds() - cpu_start};
  if (!raw.ok()) std::exit(1);
  return t;
}

// The median of the figures (sorted here).
double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures.empty() ? 0 : figures[figures.size() / 2];
}

// The start-up load alone, `restores` times: median and best wall time, and
// the median processor time, each split as the loads were.
struct RestoreRounds {
  std::vector<double> wall, cpu, read, decode, rebuild;
  void add(const LoadTimes& t) {
    wall.push_back(t.total());
    cpu.push_back(t.cpu);
    read.push_back(t.read);
    decode.push_back(t.decode);
    rebuild.push_back(t.rebuild);
  }
  // `with_cpu`: false under the busy loops, whose threads are this process's too.
  std::string describe(bool with_cpu = true) const {
    return fmt::format("median {:.1f} ms (read {:.1f} + decode {:.1f} + rebuild {:.1f}), best {:.1f} ms{}",
                       median(wall) * 1e3, median(read) * 1e3, median(decode) * 1e3, median(rebuild) * 1e3,
                       *std::min_element(wall.begin(), wall.end()) * 1e3,
                       with_cpu ? fmt::format(", processor time {:.0f} ms", median(cpu) * 1e3) : "");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings: large arrays come from the system
  // and go back to it, so every load faults its pages in as start-up does.
  vorlisk::tune_allocator();
  size_t count = vorlisk::bench::full_or_smoke<size_t>(1'000'000, 20'000);
  int repeat = vorlisk::bench::full_or_smoke(3, 1);
  int restores = 0;
  int loaded_rounds = vorlisk::bench::full_or_smoke(5, 1);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--restores" && i + 1 < argc) {
      restores = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--quiet-only") {
      loaded_rounds = 0;
    } else {
      count = static_cast<size_t>(std::strtoull(arg.c_str(), nullptr, 10));
    }
  }
  // Four processors of the set it was given, loaded by one busy loop each: on
  // a shared machine the figures never borrow another program's processors.
  if (!vorlisk::bench::pin_to_first_processors(4)) return 1;

  std::string pattern = (std::filesystem::temp_directory_path() / "vorlisk-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const std::optional<std::string> data_dir = pattern;

  vorlisk::VolumeIndex index = vorlisk::build_volume_index(
      "C:", vorlisk::bench::generate_scan_records(count), vorlisk::Stopwatch(*vorlisk::real_clock()),
      vorlisk::METHOD_MFT);
  index.journal = vorlisk::JournalPosition{1, 1};
  index.usn_cursor = 123456;
  const std::string path = *vorlisk::index_cache_path(data_dir, index.root);

  if (restores > 0) {
    if (!vorlisk::save_index_cache(vorlisk::real_platform()->files(), data_dir, index).ok()) return 1;
    // Four processors, then one: the parallel passes and the threads beside
    // them against the same work on a single processor.
    for (unsigned processors : {4u, 1u}) {
      if (!vorlisk::bench::pin_to_first_processors(processors)) return 1;
      RestoreRounds rounds;
      for (int r = 0; r < restores; ++r) rounds.add(timed_load(path, index.records.size()));
      fmt::print("restore of {} records on {} processor{}, {} times: {}; load average {}\n", index.records.size(),
                 processors, processors == 1 ? "" : "s", restores, rounds.describe(), vorlisk::bench::load_average());
      if (index.records.size() == 1'000'000) {
        fmt::print("target restore < 80 ms {} at 1,000,000 records on {} (median {:.1f} ms)\n",
                   vorlisk::bench::verdict(median(rounds.wall) < 0.080), vorlisk::bench::first_processors(processors),
                   median(rounds.wall) * 1e3);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
  }

  double best_save = 1e9;
  double best_read_only = 1e9;
  double best_read_cpu = 1e9;
  double best_load_cpu = 1e9;
  double best_reference_cpu = 1e9;
  LoadTimes best_load{1e9, 0, 0};
  double best_cold_read = 1e9;
  LoadTimes best_cold_load{1e9, 0, 0};
  LoadTimes best_reference{1e9, 0, 0};
  uint64_t file_bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    auto start = Clock::now();
    vorlisk::Status saved = vorlisk::save_index_cache(vorlisk::real_platform()->files(), data_dir, index);
    double save = seconds_since(start);
    if (!saved.ok()) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
    best_save = std::min(best_save, save);
    file_bytes = std::filesystem::file_size(path);

    const ReadTimes read = timed_read(path);
    best_read_only = std::min(best_read_only, read.wall);
    best_read_cpu = std::min(best_read_cpu, read.cpu);
    LoadTimes reference = timed_reference_load(path, index.records.size());
    if (reference.total() < best_reference.total()) best_reference = reference;
    best_reference_cpu = std::min(best_reference_cpu, reference.cpu);
    LoadTimes load = timed_load(path, index.records.size());
    if (load.total() < best_load.total()) best_load = load;
    best_load_cpu = std::min(best_load_cpu, load.cpu);
    evict(path);
    best_cold_read = std::min(best_cold_read, timed_read(path).wall);
    evict(path);
    LoadTimes cold = timed_load(path, index.records.size());
    if (cold.total() < best_cold_load.total()) best_cold_load = cold;
  }
  // Quiet and loaded restores interleaved, so that both see the same other
  // work on the machine: each round a few quiet loads, then as many under a
  // busy loop on every processor.
  RestoreRounds quiet_rounds, loaded;
  std::string load_seen;
  for (int r = 0; r < loaded_rounds; ++r) {
    for (int k = 0; k < 3; ++k) quiet_rounds.add(timed_load(path, index.records.size()));
    vorlisk::bench::BusyLoad busy;
    for (int k = 0; k < 3; ++k) loaded.add(timed_load(path, index.records.size()));
    load_seen = busy.describe();
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);

  fmt::print("machine            {} logical processors, pinned to {}, load average {} at the end\n",
             std::thread::hardware_concurrency(), vorlisk::bench::first_processors(4), vorlisk::bench::load_average());
  fmt::print("records            {}\n", index.records.size());
  fmt::print("file size          {:.1f} MiB ({:.1f} bytes/record)\n", file_bytes / 1048576.0,
             static_cast<double>(file_bytes) / static_cast<double>(index.records.size()));
  fmt::print("save               {:.3f} s (encode, write, fsync, rename)\n", best_save);
  fmt::print("read bytes only    {:.3f} s\n", best_read_only);
  fmt::print("reference load     {:.3f} s (read {:.3f} + decode {:.3f} + rebuild {:.3f}; scan map, full build)\n",
             best_reference.total(), best_reference.read, best_reference.decode, best_reference.rebuild);
  fmt::print("load               {:.3f} s (read {:.3f} + decode {:.3f} + rebuild {:.3f})\n", best_load.total(),
             best_load.read, best_load.decode, best_load.rebuild);
  fmt::print("cold read only     {:.3f} s (file evicted from the page cache)\n", best_cold_read);
  fmt::print("cold load          {:.3f} s (read {:.3f} + decode {:.3f} + rebuild {:.3f})\n",
             best_cold_load.total(), best_cold_load.read, best_cold_load.decode, best_cold_load.rebuild);
  fmt::print("target load < 1 s  {} (cold: {})\n", vorlisk::bench::verdict(best_load.total() < 1.0),
             vorlisk::bench::verdict(best_cold_load.total() < 1.0));
  // The start-up restore a user waits for: a million records within 80 ms.
  if (index.records.size() == 1'000'000)
    fmt::print("target load < 80 ms {} at 1,000,000 records\n", vorlisk::bench::verdict(best_load.total() < 0.080));
  const double cached_ratio = best_load.total() / best_read_only;
  const double cold_ratio = best_cold_load.total() / best_cold_read;
  fmt::print("load / read bytes  {:.1f}x cached {}, {:.1f}x cold {} (target within 3x)\n", cached_ratio,
             vorlisk::bench::verdict(cached_ratio <= 3.0), cold_ratio, vorlisk::bench::verdict(cold_ratio <= 3.0));
  fmt::print("processor time     read {:.3f} s, load {:.3f} s ({:.1f}x), reference load {:.3f} s (all threads)\n",
             best_read_cpu, best_load_cpu, best_load_cpu / best_read_cpu, best_reference_cpu);
  if (loaded_rounds > 0) {
    fmt::print("restore, quiet     {} ({} interleaved rounds)\n", quiet_rounds.describe(), loaded_rounds);
    fmt::print("restore, loaded    {} (under {})\n", loaded.describe(false), load_seen);
    // Under a busy loop per processor the restore's threads get their share of
    // the processors, so its wall time follows the processor time it needs.
    const double loaded_wall = median(loaded.wall);
    fmt::print("target loaded < 80 ms {} (median {:.0f} ms){}\n", vorlisk::bench::verdict(loaded_wall < 0.080),
               loaded_wall * 1e3,
               loaded_wall < 0.080
                   ? ""
                   : fmt::format("; cause: its threads share the processors with the busy loops, and it needs "
                                 "{:.0f} ms of processor time (quiet)",
                                 median(quiet_rounds.cpu) * 1e3));
  }
  return 0;
}
