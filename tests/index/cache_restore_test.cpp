// The start-up load of a cache file against the reference (a scan map, then
// the full build) on small generated drives, saved as an index saves them,
// with live appends, with repeated Frns, shuffled and unsorted, and on damaged
// files. The large drives, which take the parallel paths, are in
// cache_restore_concurrency_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "index/cache_format.h"
#include "index/excludes.h"
#include "support/cache_cases.h"

namespace vorlisk {
namespace {

using testing::CacheEntry;
using testing::encode_cache_file;
using testing::expect_same_load;

TEST(CacheRestoreTest, SameIndexAsTheFullBuildForEveryShapeOfFile) {
  // Small sizes meet the standard map's smallest bucket counts; dense record
  // numbers share buckets of that map in another way than spread ones.
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{13}, size_t{40}, size_t{700}})
  for (bool dense : {false, true}) {
    SCOPED_TRACE(::testing::Message() << count << (dense ? " dense" : " spread"));
    const std::vector<CacheEntry> drive = testing::generate_drive(count, static_cast<uint32_t>(count), dense);
    VolumeIndex built =
        build_volume_index("C:", testing::scan_of(drive), Stopwatch(*real_clock()), METHOD_MFT);
    const std::vector<CacheEntry> saved = testing::saved_entries(built);
    std::mt19937 rng(static_cast<uint32_t>(count) + 1);

    expect_same_load(encode_cache_file(saved), "as saved");
    expect_same_load(encode_cache_file(saved, "SVC", std::nullopt), "as saved, other method, no journal");
    expect_same_load(encode_cache_file(testing::with_live_appends(saved, rng)), "with live appends");
    expect_same_load(encode_cache_file(testing::with_repeated_frns(saved, rng)), "with repeated Frns");
    std::vector<CacheEntry> shuffled = saved;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    expect_same_load(encode_cache_file(shuffled), "shuffled");
    // The generated order itself: unsorted, as a file from elsewhere could be.
    expect_same_load(encode_cache_file(drive), "unsorted");
  }
}

// A file of three names in three folders: the build counts the name whose
// path sorts first; the cache keeps which names are further ones, so a
// restored index counts the file once as well, by the fast load and by the
// reference alike.
TEST(CacheRestoreTest, FurtherNamesOfAFileStayUncounted) {
  ScanMap scan;
  scan[10] = ScanRecord{ROOT_FRN, "b", true, 0, 0, 1};
  scan[11] = ScanRecord{ROOT_FRN, "a", true, 0, 0, 1};
  scan[20] = ScanRecord{10, "one", false, 5000, 8192, 2, /*inode=*/77};
  scan[21] = ScanRecord{11, "two", false, 5000, 8192, 2, /*inode=*/77};
  scan[22] = ScanRecord{ROOT_FRN, "three", false, 5000, 8192, 2, /*inode=*/77};
  scan[23] = ScanRecord{10, "own", false, 10, 4096, 2};
  const VolumeIndex built = build_volume_index("/data", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK);
  ASSERT_EQ(built.records.size(), 6u);
  EXPECT_EQ(built.folder_bytes(11), 8192u) << "/data/a/two sorts first";
  EXPECT_EQ(built.folder_bytes(10), 4096u);
  EXPECT_EQ(built.folder_bytes(ROOT_FRN), 8192u + 4096u);
  EXPECT_EQ(built.total_bytes, 8192u + 4096u);
  EXPECT_EQ(built.files, 4u) << "every name is a file that searches find";

  const std::string bytes = encode_index_cache(built);
  Result<VolumeIndex> fast = load_cached_index(bytes);
  Result<DecodedCache> decoded = decode_index_cache(bytes);
  ASSERT_TRUE(fast.ok()) << fast.error();
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  Result<VolumeIndex> reference = rebuild_cached_index(std::move(*decoded));
  ASSERT_TRUE(reference.ok()) << reference.error();
  for (const VolumeIndex* restored : {&*fast, &*reference}) {
    for (Frn frn : {20, 21, 22, 23}) {
      EXPECT_EQ(restored->find(frn)->extra_link, built.find(frn)->extra_link) << frn;
    }
    EXPECT_EQ(restored->folder_bytes(11), 8192u);
    EXPECT_EQ(restored->folder_bytes(10), 4096u);
    EXPECT_EQ(restored->folder_bytes(ROOT_FRN), built.folder_bytes(ROOT_FRN));
    EXPECT_EQ(restored->total_bytes, built.total_bytes);
  }
  expect_same_load(bytes, "with further names");
}

TEST(CacheRestoreTest, DamagedFilesGetTheSameRefusal) {
  const std::vector<CacheEntry> entries = {
      {0x1234, ScanRecord{ROOT_FRN, "a.txt", false, 10, 16, 1000}},
      {0x1235, ScanRecord{0x1236, "Ärger", false, 1, 1, 1}},
      {0x1236, ScanRecord{ROOT_FRN, "docs", true, 0, 0, 2}}};
  const std::string good = encode_cache_file(entries);
  // Every truncation, from the version field to the last record's last byte.
  for (size_t size = 0; size < good.size(); ++size) expect_same_load(good.substr(0, size), "cut at " + std::to_string(size));
  expect_same_load(good + "trailing bytes", "extra bytes after the last record");

  const size_t count_at = 4 + 8 + 2 + 8 + 3 + 17;
  const size_t first_name_length_at = count_at + 8 + 16;
  const size_t first_bool_at = first_name_length_at + 8 + 5;
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  const std::string le_huge("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  const struct {
    std::string bytes;
    const char* what;
  } cases[] = {
      {with(0, std::string("\x03\0\0\0", 4)), "version 3"},
      {with(count_at, std::string(8, '\0')), "no records"},
      {with(count_at, le_huge), "a count past the file"},
      {with(count_at, std::string("\x02\0\0\0\0\0\0\0", 8)), "a count below the records"},
      {with(first_name_length_at, le_huge), "a name length past the file"},
      {with(first_name_length_at, std::string("\x30\0\0\0\0\0\0\0", 8)), "a name length into the next record"},
      {with(first_bool_at, "\x08"), "a flags byte with an unknown bit"},
      {with(first_name_length_at + 8, "\xff"), "a name that is not UTF-8"},
      {with(4 + 8 + 2 + 8 + 3, "\x02"), "a journal tag of 2"},
  };
  for (const auto& c : cases) expect_same_load(c.bytes, c.what);
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// An index read from an ext4 device or a btrfs tree keeps its label through a
// save and a load; a label the program does not know comes back as the walk's.
TEST(CacheRestoreTest, TheMethodLabelSurvivesTheFile) {
  const std::vector<testing::CacheEntry> drive = testing::generate_drive(5, 5, true);
  for (const auto& [stored, restored] : std::vector<std::pair<std::string, std::string>>{
           {"EXT4", "EXT4"}, {"BTRFS", "BTRFS"}, {"MFT", "MFT"}, {"USN", "USN"}, {"WALK", "WALK"},
           {"SVC", "WALK"}}) {
    Result<VolumeIndex> loaded = load_cached_index(testing::encode_cache_file(drive, stored, std::nullopt));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->method, restored) << stored;
  }
}

}  // namespace
}  // namespace vorlisk
