// Lower-casing throughput for index building: 1,000,000 typical file names, about
// one in ten with non-ASCII letters (accents, Greek, Cyrillic, a dotted capital I).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace {

// Nothing here is random, so every run lowers the same names.
std::vector<std::string> typical_names() {
  const char* ascii[] = {"README.md", "IMG_20240512_101530.JPG", "Program Files", "libc.so.6",
                         "Quarterly Report 2024 (final).docx", "node_modules", "a.txt",
                         "System Volume Information", "CMakeLists.txt"};
  const char* wide[] = {"R\xC3\xA9sum\xC3\xA9.PDF", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.txt",
                        "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B",
                        "\xC4\xB0stanbul Trip", "M\xC3\xBCnchen \xE2\x80\x93 Fotos"};
  std::vector<std::string> names;
  names.reserve(1'000'000);
  for (size_t i = 0; i < 1'000'000; ++i) {
    // Multiples of ten take a non-ASCII name, the rest an ASCII one: 30 picks wide[3] and 31 picks
    // ascii[4]. Dividing by ten first lets all five wide names take turns; i % 5 would be 0 each
    // time.
    std::string n = (i % 10 == 0) ? wide[i / 10 % 5] : ascii[i % 9];
    n += std::to_string(i % 1000);
    names.push_back(std::move(n));
  }
  return names;
}

void BM_LowerFull_MillionNames(benchmark::State& state) {
  // Built before the loop, so making the names is not timed.
  const auto names = typical_names();
  std::string block;
  for (auto _ : state) {
    // Clearing normally keeps the memory, so later iterations measure lower-casing more than
    // growth of the block.
    block.clear();
    for (const auto& n : names) vorlisk::append_lower_full(block, n);
    benchmark::DoNotOptimize(block.data());
  }
  // An item is one name, so the reported rate is names per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_LowerFull_MillionNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
