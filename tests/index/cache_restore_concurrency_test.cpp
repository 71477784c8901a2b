// The start-up load of large cache files, whose phases run on several threads
// (decoding, lower-casing, the order check, the enumeration ranks, the runs of
// equal names and the layout), against the reference: a scan map, then the
// full build.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "index/excludes.h"
#include "support/cache_cases.h"

namespace vorlisk {
namespace {

using testing::CacheEntry;
using testing::encode_cache_file;
using testing::expect_same_load;

TEST(CacheRestoreConcurrencyTest, LargeFilesGiveTheFullBuildsIndex) {
  // Just past the size from which the phases split among threads. Spread
  // record numbers (some past 2^52) and dense ones find the enumeration order
  // of equal names in two ways.
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "spread");
    const std::vector<CacheEntry> drive = testing::generate_drive(66'000, 7, dense);
    VolumeIndex built =
        build_volume_index("C:", testing::scan_of(drive), Stopwatch(*real_clock()), METHOD_MFT);
    const std::vector<CacheEntry> saved = testing::saved_entries(built);
    std::mt19937 rng(8);
    expect_same_load(encode_cache_file(saved), "as saved");
    expect_same_load(encode_cache_file(testing::with_live_appends(saved, rng)), "with live appends");
    // Found while the places are taken on several threads.
    expect_same_load(encode_cache_file(testing::with_repeated_frns(saved, rng)), "with repeated Frns");
  }
}

}  // namespace
}  // namespace vorlisk
