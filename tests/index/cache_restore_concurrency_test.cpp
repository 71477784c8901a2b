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

TEST(CacheRestoreConcurrencyTest, LargeFilesDamagedLateGetTheSameRefusal) {
  // The boundaries are found on one thread while the fields of the chunks
  // behind them are checked on others: damage in the last chunk, found by
  // either pass, refuses the file as the reference decoder does.
  const std::vector<CacheEntry> drive = testing::generate_drive(66'000, 9);
  VolumeIndex built = build_volume_index("C:", testing::scan_of(drive), Stopwatch(*real_clock()), METHOD_MFT);
  const std::string good = encode_cache_file(testing::saved_entries(built));
  // The last record ends with its flags byte and three 8-byte fields.
  std::string unknown_flag = good;
  unknown_flag[good.size() - 25] = static_cast<char>(0x80);
  std::string bad_name = good;
  bad_name[good.size() - 26] = static_cast<char>(0xFF);  // the last byte of the last name
  expect_same_load(good.substr(0, good.size() - 30), "cut inside the last record");
  expect_same_load(good.substr(0, good.size() - 1), "cut one byte short");
  expect_same_load(unknown_flag, "an unknown flag in the last record");
  expect_same_load(bad_name, "a name that is no UTF-8 in the last record");
}

}  // namespace
}  // namespace vorlisk
