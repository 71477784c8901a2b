// Designated initializers name only the options a call sets; GCC 12 warns on the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <thread>

#include "query/query_eval.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

// The index split over worker threads: the workers share the index and the prepared query read-only, and every
// worker's output must land in range order, whatever the processor count.
TEST(QueryEvalConcurrency, WorkersGiveTheSingleThreadResult) {
  ScanMap scan;
  for (Frn frn = 100; frn < 100 + 20'000; ++frn) {
    Frn parent = frn % 10 == 0 || frn < 200 ? ROOT_FRN : 100 + (frn % 100);
    std::string name = (frn % 3 ? "file_" : "Temp_") + std::to_string(frn % 977);
    scan[frn] = ScanRecord{parent, name, frn < 200, frn, frn, static_cast<int64_t>(frn)};
  }
  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()), METHOD_MFT);
  for (const char* text : {"file_1", "temp !temp_5", "path:temp_1 size:>1000", "*_9?"}) {
    ParsedQuery q = parse_query(text);
    std::vector<uint32_t> single, parallel;
    run_query_on_volume(index, q, single, {.max_workers = 1});
    run_query_on_volume(index, q, parallel, {.max_workers = 4});
    EXPECT_EQ(parallel, single) << "query '" << text << "'";
    EXPECT_FALSE(single.empty()) << "query '" << text << "'";
    // A hit limit keeps the first matches in record order, from however many ranges.
    for (size_t limit : {size_t{1}, size_t{7}, single.size() / 2 + 1}) {
      std::vector<uint32_t> first{42};
      run_query_on_volume(index, q, first, {.max_workers = 4, .max_hits = limit});
      std::vector<uint32_t> want{42};
      want.insert(want.end(), single.begin(), single.begin() + static_cast<ptrdiff_t>(std::min(limit, single.size())));
      EXPECT_EQ(first, want) << "query '" << text << "' limit " << limit;
    }
  }
  // Two evaluations at once, as two commands would run them.
  std::vector<uint32_t> a, b, expected;
  ParsedQuery q = parse_query("temp !temp_5");
  run_query_on_volume(index, q, expected, {.max_workers = 1});
  std::thread other([&] { run_query_on_volume(index, q, a, {.max_workers = 3}); });
  run_query_on_volume(index, q, b, {.max_workers = 2});
  other.join();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

}  // namespace
}  // namespace vorlisk
