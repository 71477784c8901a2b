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

void peer(const char* name, const std::string& command, int runs) {
  double s = best_seconds(runs, [&] { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; });
  if (s < 0) std::printf("  %-22s  not available\n", name);
  else std::printf("  %-22s  %6.2f GiB/s  (%.3f s)\n", name, gib_per_s(s), s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1]
                             : vorlisk::bench::full_or_smoke<std::string>("/tmp/vorlisk-hash-1g.bin",
                                                                          "/tmp/vorlisk-hash-smoke.bin");
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(5, 1);
  if (!ensure_file(path)) {
    std::fprintf(stderr, "cannot use %s\n", path.c_str());
    return 1;
  }
  (void)vorlisk::hash_file(*vorlisk::real_platform(), path);  // warms the page cache
  std::printf("hashing %s (%.0f MiB, page cache), best of %d\n", path.c_str(), file_bytes() / 1048576.0, runs);
  std::string hash;
  double s = best_seconds(runs, [&] {
    auto h = vorlisk::hash_file(*vorlisk::real_platform(), path);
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
