// Content-hash throughput: hash_file over a 1 GiB file from the page cache (the
// file is created once in /tmp and read once to warm the cache), beside b3sum
// (all threads and one thread) and sha256sum on the same file in the same run.
// Best of several runs each (sha256sum: two), in GiB/s; the hash runs on one core.
//
// Usage: bench_hash_file [file] [runs]   (default /tmp/vorlisk-hash-1g.bin, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/file_hash.h"
#include "support/best_of.h"

using vorlisk::bench::best_seconds;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t FILE_BYTES = 1ull << 30;

// Fills the file with a cheap pseudo-random stream (not zeros: a sparse or
// all-zero file would let a file system or a hash skip work).
bool ensure_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == FILE_BYTES) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < FILE_BYTES; written += block.size() * 8) {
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

double gib_per_s(double seconds) { return static_cast<double>(FILE_BYTES) / (1u << 30) / seconds; }

void peer(const char* name, const std::string& command, int runs) {
  double s = best_seconds(runs, [&] { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; });
  if (s < 0) std::printf("  %-22s  not available\n", name);
  else std::printf("  %-22s  %6.2f GiB/s  (%.3f s)\n", name, gib_per_s(s), s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/vorlisk-hash-1g.bin";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!ensure_file(path)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  (void)vorlisk::hash_file(path);  // warms the page cache
  std::printf("hashing %s (1 GiB, page cache), best of %d\n", path.c_str(), runs);
  std::string hash;
  double s = best_seconds(runs, [&] {
    auto h = vorlisk::hash_file(path);
    if (h) hash = *h;
    return h.ok();
  });
  std::printf("  %-22s  %6.2f GiB/s  (%.3f s)  %s\n", "hash_file (SipHash-1-3)", gib_per_s(s), s, hash.c_str());
  peer("b3sum", "b3sum '" + path + "'", runs);
  peer("b3sum --num-threads 1", "b3sum --num-threads 1 '" + path + "'", runs);
  // sha256sum takes many seconds a run; two runs show its figure well enough.
  peer("sha256sum", "sha256sum '" + path + "'", std::min(runs, 2));
  return 0;
}
