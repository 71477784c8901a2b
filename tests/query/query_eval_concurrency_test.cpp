#include <gtest/gtest.h>

#include <thread>

#include "query/query_eval.h"
#include "query/support/query_fixture.h"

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
  VolumeIndex index = build_volume_index("C:", std::move(scan), std::chrono::steady_clock::now(), METHOD_MFT);
  for (const char* text : {"file_1", "temp !temp_5", "path:temp_1 size:>1000", "*_9?"}) {
    ParsedQuery q = parse_query(text);
    std::vector<uint32_t> single, parallel;
    run_query_on_volume(index, q, single, 1);
    run_query_on_volume(index, q, parallel, 4);
    EXPECT_EQ(parallel, single) << "query '" << text << "'";
    EXPECT_FALSE(single.empty()) << "query '" << text << "'";
  }
  // Two evaluations at once, as two commands would run them.
  std::vector<uint32_t> a, b, expected;
  ParsedQuery q = parse_query("temp !temp_5");
  run_query_on_volume(index, q, expected, 1);
  std::thread other([&] { run_query_on_volume(index, q, a, 3); });
  run_query_on_volume(index, q, b, 2);
  other.join();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

}  // namespace
}  // namespace vorlisk
