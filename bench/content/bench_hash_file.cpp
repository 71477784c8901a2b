// Content-hash throughput: hash_file over a 1 GiB file from the page cache (the
// file is created once in /tmp and read once to warm the cache), with the
// program's own allocator settings (tune_allocator), beside the shipped
// program's whole `vorlisk --hash` process, xxhsum -H64, b3sum (one thread and
// all) and sha256sum on the same file in the same run, one run of each in turn.
// Best of several runs each (sha256sum: two), in GiB/s; the hash runs on one
// core. Target: the whole process within 1.2 times the in-process time.
//
// Usage: bench_hash_file [file] [runs]   (default /tmp/vorlisk-hash-1g.bin, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/file_hash.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "platform/memory_hint.h"
#include "support/peer_tools.h"
#include "support/verdict.h"
#include "support/best_of.h"
#include "support/smoke.h"

using vorlisk::bench::best_seconds;

namespace {

using Clock = std::chrono::steady_clock;
// 1 GiB (1 MiB in a smoke run).
uint64_t file_bytes() { return vorlisk::bench::full_or_smoke<uint64_t>(1ull << 30, 1ull << 20); }

// Fills the file with a cheap pseudo-random stream (not zeros: a sparse or
// all-zero file would let a file system or a hash skip work).
bool ensure_file(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size == file_bytes()) return true;
  // Only a file of our own making is written: an existing one of another size
  // (someone's data) is refused, never overwritten.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::fprintf(stderr, "refusing to overwrite %s: not a generated file of %llu bytes\n", path.c_str(),
                 static_cast<unsigned long long>(file_bytes()));
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < file_bytes(); written += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

double gib_per_s(double seconds) { return static_cast<double>(file_bytes()) / (1u << 30) / seconds; }

// A command timed in the rounds; its best.
struct Timed {
  std::string name;
  std::vector<std::string> argv;  // empty: the in-process hash_file
  double best = 1e30;
  bool failed = false;
};

void print_timed(const Timed& t) {
  if (t.failed) std::printf("  %-24s  not available\n", t.name.c_str());
  else std::printf("  %-24s  %6.2f GiB/s  (%.3f s)\n", t.name.c_str(), gib_per_s(t.best), t.best);
}

constexpr double WHOLE_PROCESS_BOUND = 1.2;

}  // namespace

int main(int argc, char** argv) {
  // As the program starts: its allocator settings decide where a large read
  // buffer lies.
  vorlisk::tune_allocator();
  std::string path = argc > 1 ? argv[1]
                             : vorlisk::bench::full_or_smoke<std::string>("/tmp/vorlisk-hash-1g.bin",
                                                                          "/tmp/vorlisk-hash-smoke.bin");
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(5, 1);
  if (!ensure_file(path)) {
    std::fprintf(stderr, "cannot use %s\n", path.c_str());
    return 1;
  }
  (void)vorlisk::hash_file(vorlisk::real_platform()->files(), path);  // warms the page cache
  std::printf("hashing %s (%.0f MiB, page cache), best of %d, interleaved (load %s)\n", path.c_str(),
              file_bytes() / 1048576.0, runs, vorlisk::bench::load_average().c_str());
  const std::string exe = vorlisk::bench::shipped_executable();
  std::vector<Timed> timed = {{"hash_file (SipHash-1-3)", {}}};
  if (!exe.empty()) timed.push_back({"vorlisk --hash, whole", {exe, "--hash", path}});
  for (Timed peer : std::vector<Timed>{{"xxhsum -H64", {"xxhsum", "-H64", path}},
                                       {"b3sum --num-threads 1", {"b3sum", "--num-threads", "1", path}},
                                       {"b3sum", {"b3sum", path}}}) {
    if (vorlisk::bench::have_tool(peer.argv[0].c_str())) timed.push_back(peer);
    else std::printf("  %-24s  missing, skipped\n", peer.name.c_str());
  }
  std::string hash;
  for (int r = 0; r < runs; ++r) {
    for (Timed& t : timed) {
      if (t.failed) continue;
      double s = -1;
      if (t.argv.empty()) {
        s = best_seconds(1, [&] {
          auto h = vorlisk::hash_file(vorlisk::real_platform()->files(), path);
          if (h) hash = *h;
          return h.ok();
        });
      } else {
        s = vorlisk::bench::run_peer(t.argv);
      }
      if (s < 0) t.failed = true;
      else t.best = std::min(t.best, s);
    }
  }
  for (const Timed& t : timed) print_timed(t);
  std::printf("  %-24s  %s\n", "hash", hash.c_str());
  if (!exe.empty() && !timed[0].failed && !timed[1].failed) {
    const double ratio = timed[1].best / timed[0].best;
    std::printf("  whole vorlisk --hash %.2f times hash_file in the process (within %.1f: %s)\n", ratio,
                WHOLE_PROCESS_BOUND, vorlisk::bench::verdict(ratio <= WHOLE_PROCESS_BOUND));
  } else {
    std::printf("  vorlisk --hash: the shipped program is not built, skipped\n");
  }
  // sha256sum takes many seconds a run; two runs show its figure well enough.
  Timed sha{"sha256sum", {"sha256sum", path}};
  for (int r = 0; r < std::min(runs, 2); ++r) {
    const double s = vorlisk::bench::run_peer(sha.argv);
    if (s < 0) sha.failed = true;
    else sha.best = std::min(sha.best, s);
  }
  print_timed(sha);
  std::printf("  (load %s)\n", vorlisk::bench::load_average().c_str());
  return 0;
}
