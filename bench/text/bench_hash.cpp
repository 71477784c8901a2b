// Content hashing throughput: SipHash-1-3 over a 1 GiB in-memory buffer, fed in
// the 1 MiB blocks that file hashing reads, and FNV-1a over short names.
#include <benchmark/benchmark.h>

#include <string>

#include "support/smoke.h"
#include "text/hash.h"

namespace {

// Filled on the first call and kept for the later ones, so both block sizes hash the same bytes.
const std::string& gib_buffer() {
  static const std::string buffer = [] {
    std::string b(vorlisk::bench::full_or_smoke(size_t{1} << 30, size_t{1} << 22), '\0');  // 4 MiB in a smoke run
    // The shifts and xors below would keep a zero state at zero for good, so the start has to be
    // nonzero.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < b.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<char>(x);
    }
    return b;
  }();
  return buffer;
}

void BM_SipHash13_1GiB(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps the filling out of the measured time.
  const std::string& data = gib_buffer();
  const size_t block = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    vorlisk::SipHasher13 hasher;
    for (size_t pos = 0; pos < data.size(); pos += block) {
      // The last write may be short: 1 GiB in blocks of 4093 is 262,336 full blocks and 576 bytes.
      hasher.write(data.data() + pos, std::min(block, data.size() - pos));
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SipHash13_1GiB)->Arg(1 << 20)->Arg(4093)->Unit(benchmark::kMillisecond)->MinTime(vorlisk::bench::full_or_smoke(2.0, 0.01));

void BM_Fnv1a64_Name(benchmark::State& state) {
  const std::string name = "Quarterly Report 2024 (final).docx";
  for (auto _ : state) {
    // Without this the unused hash could be optimised away, and the loop would time nothing.
    benchmark::DoNotOptimize(vorlisk::fnv1a64(name));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_Fnv1a64_Name);

}  // namespace

BENCHMARK_MAIN();
