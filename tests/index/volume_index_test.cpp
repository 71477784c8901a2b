#include "index/volume_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "index/excludes.h"
#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::make_index;
using testing::make_scan;
using testing::record_of;

class VolumeIndexTest : public ::testing::Test {};

TEST_F(VolumeIndexTest, EmptyScanGivesAnEmptyIndex) {
  VolumeIndex index = make_index("C:", {}, METHOD_MFT);
  EXPECT_TRUE(index.records.empty());
  EXPECT_TRUE(index.names.empty());
  EXPECT_TRUE(index.name_arena.empty());
  EXPECT_TRUE(index.name_offsets.empty());
  EXPECT_TRUE(index.by_frn.empty());
  EXPECT_TRUE(index.dir_bytes.empty());
  EXPECT_EQ(index.files, 0u);
  EXPECT_EQ(index.dirs, 0u);
  EXPECT_EQ(index.total_bytes, 0u);
  EXPECT_EQ(index.method, "MFT");
  EXPECT_FALSE(index.journal.has_value());
  EXPECT_FALSE(index.restored);
  EXPECT_EQ(record_path(index, 42), "C:\\<orphan>");
  EXPECT_EQ(record_path(index, ROOT_FRN), "C:");
  for (const char* root_path : {"C:", "C:\\", "c:\\\\", "C:/"}) {
    EXPECT_EQ(find_path_frn(index, root_path), std::optional<Frn>(ROOT_FRN)) << root_path;
  }
  EXPECT_EQ(find_path_frn(index, "C:\\x"), std::nullopt);
  EXPECT_EQ(find_path_frn(index, "D:"), std::nullopt);
}

// The sorted order must equal a stable sort of the enumeration order by the
// lower-cased bytes. The names share long prefixes (past the 8 bytes that the
// build compares as one integer), differ in case, contain non-ASCII letters,
// invalid UTF-8 and 0x80+ bytes that must compare unsigned.
TEST_F(VolumeIndexTest, BuildSortsByLowerCasedBytesStably) {
  const std::vector<std::string> pieces = {"a", "A", "readme", "README.txt", "Ärger", "ärger",
                                           "img_2019_08_", "IMG_2019_08_", "\xff", "\xc3",
                                           "z", "", "ab", "abc", "Σ", "ς"};
  std::mt19937 rng(7);
  std::vector<testing::Entry> entries;
  for (Frn frn = 100; frn < 600; ++frn) {
    std::string name = pieces[rng() % pieces.size()];
    name += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) name += pieces[rng() % pieces.size()];
    entries.push_back(file(frn, ROOT_FRN, name, frn));
  }
  ScanMap scan = make_scan(entries);
  // The expected order: enumeration order of this very map, stably sorted.
  std::vector<std::pair<std::string, Frn>> expected;
  for (const auto& [frn, record] : scan) {
    expected.emplace_back(to_lower_full(record.name), frn);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()),
                                         METHOD_USN);
  ASSERT_EQ(index.record_count(), expected.size());
  ASSERT_EQ(index.name_offsets.size(), index.records.size());
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    EXPECT_EQ(index.records[i].frn, expected[i].second) << "position " << i;
    EXPECT_EQ(index.lower_name(i), expected[i].first) << "position " << i;
    EXPECT_EQ(record_of(index, index.records[i].frn), i);
    if (i > 0) {
      EXPECT_LT(index.name_offsets[i - 1], index.name_offsets[i]);
    }
  }
  EXPECT_EQ(index.name_arena.back(), '\0');
  EXPECT_EQ(index.method, "USN");
}

TEST_F(VolumeIndexTest, NamesKeepTheirSpellingAndLowerCaseFully) {
  VolumeIndex index = make_index("C:", {file(100, 5, "Ärger"), file(101, 5, "ärger"),
                                        file(102, 5, "ΟΔΟΣ"), file(103, 5, "bad\xff\xfe"),
                                        file(104, 5, std::string(70000, 'N'))});
  auto lower_of = [&](Frn frn) { return std::string(index.lower_name(record_of(index, frn))); };
  auto name_of = [&](Frn frn) { return std::string(index.name(record_of(index, frn))); };
  EXPECT_EQ(lower_of(100), "ärger");
  EXPECT_EQ(lower_of(101), "ärger");
  EXPECT_EQ(name_of(100), "Ärger");
  EXPECT_EQ(lower_of(102), "οδος");  // final sigma at the end of the word
  EXPECT_EQ(lower_of(103), "bad\xff\xfe");
  EXPECT_EQ(name_of(104).size(), 70000u);
  EXPECT_EQ(lower_of(104), std::string(70000, 'n'));
  // ASCII-only folding: the two spellings are different names for path lookup.
  EXPECT_EQ(find_path_frn(index, "C:\\Ärger"), std::optional<Frn>(100));
  EXPECT_EQ(find_path_frn(index, "C:\\ärger"), std::optional<Frn>(101));
  EXPECT_EQ(find_path_frn(index, "C:\\ÄRGER"), std::optional<Frn>(100));
  EXPECT_EQ(find_path_frn(index, "C:\\äRGER"), std::optional<Frn>(101));
  EXPECT_EQ(find_path_frn(index, "C:\\ΟΔΟς"), std::nullopt);
}

// Names that grow by half when lower-cased ("İ" becomes "i" and a combining
// dot), enough of them to outgrow the room the build sets aside for the names:
// every record keeps its own two forms and the order.
TEST_F(VolumeIndexTest, NamesThatGrowWhenLowerCasedKeepTheirForms) {
  std::string dotted;
  for (int i = 0; i < 1000; ++i) dotted += "\xC4\xB0";
  std::string dotted_lower;
  for (int i = 0; i < 1000; ++i) dotted_lower += "i\xCC\x87";
  VolumeIndex index = make_index("C:", {file(100, 5, "b"), file(101, 5, dotted + "X"), file(102, 5, "A"),
                                        file(103, 5, "\xC4\xB0stanbul")});
  const std::vector<std::pair<Frn, std::string>> expected = {
      {102, "a"}, {100, "b"}, {101, dotted_lower + "x"}, {103, "i\xCC\x87stanbul"}};
  ASSERT_EQ(index.record_count(), expected.size());
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    EXPECT_EQ(index.records[i].frn, expected[i].first) << "position " << i;
    EXPECT_EQ(index.lower_name(i), expected[i].second) << "position " << i;
  }
  EXPECT_EQ(index.name(record_of(index, 101)), dotted + "X");
  EXPECT_EQ(index.name(record_of(index, 103)), "\xC4\xB0stanbul");
}

TEST_F(VolumeIndexTest, CountersAndFolderTotals) {
  // C:\a\b\f100 (100 bytes), C:\a\zero (0 bytes), C:\a\b\sub (empty folder),
  // f7 whose parent 999 has no record, and folders with blocks of their own
  // (which count in their own totals and above, as du counts them).
  std::vector<testing::Entry> entries = {
      dir(10, 5, "a"),          dir(11, 10, "b"),         file(12, 11, "f100", 100),
      file(13, 10, "zero", 0),  dir(14, 11, "sub"),       file(15, 999, "f7", 7),
      testing::Entry{16, 5, "sized-folder", true, 0, 4096}, file(17, 5, "top", 1),
      testing::Entry{18, 11, "sized-below", true, 0, 8192},
  };
  VolumeIndex index = make_index("C:", entries);
  EXPECT_EQ(index.files, 4u);
  EXPECT_EQ(index.dirs, 5u);
  EXPECT_EQ(index.total_bytes, 108u + 4096 + 8192);
  EXPECT_EQ(index.folder_bytes(18), 8192u);
  EXPECT_EQ(index.folder_bytes(11), 100u + 8192);
  EXPECT_EQ(index.folder_bytes(10), 100u + 8192);
  EXPECT_EQ(index.folder_bytes(16), 4096u);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), 101u + 4096 + 8192);
  EXPECT_EQ(index.folder_bytes(999), 7u);
  EXPECT_FALSE(index.dir_bytes.contains(14)) << "a folder without bytes has no entry";
  EXPECT_EQ(index.dir_bytes.size(), 6u);
}

TEST_F(VolumeIndexTest, TotalsSaturateInsteadOfWrapping) {
  const uint64_t huge = UINT64_MAX - 10;
  VolumeIndex index = make_index("C:", {dir(10, 5, "a"), file(11, 10, "x", huge),
                                        file(12, 10, "y", huge)});
  EXPECT_EQ(index.total_bytes, UINT64_MAX);
  EXPECT_EQ(index.folder_bytes(10), UINT64_MAX);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), UINT64_MAX);
}

// A chain of 300 nested folders with a file at the bottom: the file's bytes
// reach every folder up to the root; its path is whole.
TEST_F(VolumeIndexTest, DeepChainsAreWhole) {
  std::vector<testing::Entry> entries;
  for (Frn level = 0; level < 300; ++level) {
    entries.push_back(dir(1000 + level, level == 0 ? ROOT_FRN : 999 + level, "d" + std::to_string(level)));
  }
  entries.push_back(file(5000, 1299, "leaf", 10));
  VolumeIndex index = make_index("C:", entries);
  size_t reached = 0;
  for (Frn level = 0; level < 300; ++level) reached += index.folder_bytes(1000 + level) == 10;
  EXPECT_EQ(reached, 300u);
  EXPECT_EQ(index.folder_bytes(1299), 10u);
  EXPECT_EQ(index.folder_bytes(1000), 10u);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), 10u);

  const std::string path = record_path(index, 5000);
  EXPECT_EQ(path.rfind("C:\\d0\\d1\\", 0), 0u) << path;
  EXPECT_EQ(std::count(path.begin(), path.end(), '\\'), 301);
  EXPECT_TRUE(path.ends_with("\\d298\\d299\\leaf"));
  EXPECT_EQ(find_path_frn(index, path), std::optional<Frn>(5000));
}

TEST(RecountIndex, CreditsACycleOnce) {
  VolumeIndex index = make_index("X:", {dir(10, 11, "a"), dir(11, 10, "b"), file(20, 10, "f", 6)});
  recount_index(index);
  EXPECT_EQ(index.folder_bytes(10), 6u);
  EXPECT_EQ(index.folder_bytes(11), 6u);
}

// Parent links that form cycles (a self-parent and a pair) must neither hang
// nor crash the build, the marks or the path services.
TEST_F(VolumeIndexTest, CyclicParentLinksStayBounded) {
  VolumeIndex index = make_index("C:", {dir(10, 10, "self"), dir(20, 21, "p"), dir(21, 20, "q"),
                                        file(22, 21, "f", 5), dir(30, 5, "loop")},
                                 METHOD_WALK, [] { return std::vector<std::string>{"c:\\loop"}; });
  EXPECT_EQ(index.record_count(), 5u);
  // A cycle ends at its first repeat, shown as a break: each record once.
  EXPECT_EQ(record_path(index, 10), "C:\\<orphan>\\self");
  EXPECT_EQ(record_path(index, 22), "C:\\<orphan>\\p\\q\\f");

  // A ring longer than any ordinary path, with a chain hanging below it.
  std::vector<testing::Entry> ring;
  for (Frn k = 0; k < 200; ++k) ring.push_back(dir(3000 + k, 3000 + (k + 1) % 200, "r" + std::to_string(k)));
  for (Frn k = 0; k < 3; ++k) ring.push_back(dir(4000 + k, k == 0 ? 3000 : 3999 + k, "h" + std::to_string(k)));
  VolumeIndex ringed = make_index("/srv", ring);
  const std::string ring_path = record_path(ringed, 3000);
  EXPECT_EQ(ring_path.rfind("/srv/<orphan>/r199/r198/", 0), 0u) << ring_path;
  EXPECT_TRUE(ring_path.ends_with("/r1/r0")) << ring_path;
  EXPECT_EQ(std::count(ring_path.begin(), ring_path.end(), '/'), 202);
  EXPECT_EQ(record_path(ringed, 4002), ring_path + "/h0/h1/h2");
  EXPECT_TRUE(index.records[record_of(index, 30)].excluded);
  EXPECT_GT(index.folder_bytes(21), 0u);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), 0u);
  EXPECT_EQ(find_path_frn(index, "C:\\self"), std::nullopt);
  EXPECT_EQ(find_path_frn(index, "C:\\loop"), std::optional<Frn>(30));
}

TEST_F(VolumeIndexTest, RecordPathFollowsTheRootStyle) {
  const std::vector<testing::Entry> tree = {dir(10, 5, "Users"), dir(11, 10, "Docs"),
                                            file(12, 11, "notes.txt"), file(13, 404, "lost.txt"),
                                            file(14, 5, "back\\slash")};
  struct Case {
    const char* root;
    Frn frn;
    const char* path;
  } cases[] = {
      {"C:", 12, "C:\\Users\\Docs\\notes.txt"},
      {"C:\\", 12, "C:\\Users\\Docs\\notes.txt"},
      {"C:\\Data", 10, "C:\\Data\\Users"},
      {"C:", 13, "C:\\<orphan>\\lost.txt"},
      {"C:", ROOT_FRN, "C:"},
      {"C:", (Frn{0xABCD} << 48) | 12, "C:\\Users\\Docs\\notes.txt"},  // high bits dropped
      {"/data", 12, "/data/Users/Docs/notes.txt"},
      {"/", 12, "/Users/Docs/notes.txt"},
      {"/data/", 13, "/data/<orphan>/lost.txt"},
      {"/data", 14, "/data/back\\slash"},
  };
  for (const Case& c : cases) {
    VolumeIndex index = make_index(c.root, tree);
    EXPECT_EQ(record_path(index, c.frn), c.path) << c.root << " frn " << c.frn;
  }
}

TEST_F(VolumeIndexTest, FindPathFrnCases) {
  // Windows (10) holds System32 (11); Temp (12) is deleted below; of the two
  // siblings "Dup"/"dup" the earlier in record order wins.
  VolumeIndex index = make_index("C:", {dir(10, 5, "Windows"), dir(11, 10, "System32"),
                                        dir(12, 5, "Temp"), dir(13, 5, "Dup"), dir(14, 5, "dup"),
                                        file(15, 11, "kernel.dll")});
  index.records[record_of(index, 12)].deleted = 1;
  const Frn first_dup = index.records[std::min(record_of(index, 13), record_of(index, 14))].frn;
  struct Case {
    const char* path;
    std::optional<Frn> frn;
  } cases[] = {
      {"C:\\Windows", 10},
      {"c:\\windows\\", 10},
      {"C:/Windows/System32", 11},
      {"C:\\Windows\\System32\\kernel.dll", 15},
      {"C:\\Windows\\\\System32", std::nullopt},
      {"C:\\Windows\\.\\System32", std::nullopt},
      {"C:\\Temp", std::nullopt},
      {"C:\\DUP", first_dup},
      {"C:\\Windows\\System3", std::nullopt},
      {"D:\\Windows", std::nullopt},
      {"C", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_path_frn(index, c.path), c.frn) << c.path;
}

TEST_F(VolumeIndexTest, FindPathFrnRootPrefixAndPosixSeparators) {
  VolumeIndex data = make_index("D:\\Data", {dir(10, 5, "base"), dir(11, 5, "x")});
  EXPECT_EQ(find_path_frn(data, "D:\\Database"), std::optional<Frn>(10));
  EXPECT_EQ(find_path_frn(data, "d:\\data\\X"), std::optional<Frn>(11));

  VolumeIndex posix = make_index("/srv", {dir(10, 5, "a"), file(11, 10, "b\\c")});
  EXPECT_EQ(find_path_frn(posix, "/srv/a/b\\c"), std::optional<Frn>(11));
  EXPECT_EQ(find_path_frn(posix, "/srv\\a"), std::nullopt);
  // Under a POSIX root names are bytes: the root and every name compare exactly.
  EXPECT_EQ(find_path_frn(posix, "/srv/a/"), std::optional<Frn>(10));
  EXPECT_EQ(find_path_frn(posix, "/SRV/a/"), std::nullopt);
  EXPECT_EQ(find_path_frn(posix, "/srv/A"), std::nullopt);
  VolumeIndex cases = make_index("/srv", {file(10, 5, "Readme"), file(11, 5, "readme"), file(12, 5, "README")});
  EXPECT_EQ(find_path_frn(cases, "/srv/Readme"), std::optional<Frn>(10));
  EXPECT_EQ(find_path_frn(cases, "/srv/readme"), std::optional<Frn>(11));
  EXPECT_EQ(find_path_frn(cases, "/srv/README"), std::optional<Frn>(12));
  EXPECT_EQ(find_path_frn(cases, "/srv/ReadMe"), std::nullopt);

  // A root that ends inside a multi-byte character of the path never matches.
  VolumeIndex split = make_index("/\xc3", {});
  EXPECT_EQ(find_path_frn(split, "/\xc3\xa4"), std::nullopt);
}

TEST_F(VolumeIndexTest, RefusesPastTheThirtyTwoBitLimits) {
  struct Case {
    uint64_t records, names, lower;
    bool fits;
  } cases[] = {
      {0, 0, 0, true},
      {MAX_INDEX_RECORDS, MAX_ARENA_BYTES, MAX_ARENA_BYTES, true},
      {MAX_INDEX_RECORDS + 1, 0, 0, false},
      {1, MAX_ARENA_BYTES + 1, 0, false},
      {1, 0, MAX_ARENA_BYTES + 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fits_index_limits(c.records, c.names, c.lower), c.fits)
        << c.records << " " << c.names << " " << c.lower;
  }
  static_assert(NO_RECORD > MAX_INDEX_RECORDS - 1, "NO_RECORD is never a record index");
}

TEST_F(VolumeIndexTest, PushRecordAppendsAfterBuiltRecords) {
  VolumeIndex index = make_index("C:", {file(10, 5, "b"), file(11, 5, "c")});
  const uint32_t i = index.push_record(IndexRecord{.frn = 12}, "A-New");
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(index.name(i), "A-New");
  EXPECT_EQ(index.lower_name(i), "a-new");
  EXPECT_EQ(index.name(1), "c");
  EXPECT_EQ(index.lower_name(1), "c");
  EXPECT_FALSE(index.by_frn.contains(12)) << "by_frn is the caller's";
  EXPECT_GE(index.memory_bytes(), 3 * sizeof(IndexRecord) + index.names.size() + index.name_arena.size());
}

TEST_F(VolumeIndexTest, BuildTimeIsMeasuredFromStart) {
  testing::FakeClock clock;
  const Stopwatch start(clock);
  clock.advance(std::chrono::microseconds(1'500'900));
  VolumeIndex index = build_volume_index("C:", ScanMap{}, start, METHOD_WALK);
  EXPECT_EQ(index.elapsed_ms, 1500u) << "whole milliseconds";
  const Stopwatch ahead(clock);
  clock.set_steady(clock.steady_now() - std::chrono::hours(1));  // a clock that reads earlier counts as no time
  VolumeIndex future = build_volume_index("C:", ScanMap{}, ahead, METHOD_WALK);
  EXPECT_EQ(future.elapsed_ms, 0u);
}

}  // namespace
}  // namespace vorlisk

#include "index/scan_list.h"

namespace vorlisk {
namespace {

// Generated trees whose files have up to four names in several folders, built
// from the flat list of a walk in three orders of its entries: every build
// counts the same name of each file (the one whose full path sorts first,
// worked out here from the scan itself), so every folder's total is the sum
// computed here over the counted names, and no order of the walk moves it.
TEST(HardLinkedFiles, CountOnceUnderTheNameWhosePathSortsFirst) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed);
    std::map<Frn, ScanRecord> scan;
    std::vector<Frn> folders{ROOT_FRN};
    Frn next = 100;
    for (int i = 0; i < 30; ++i) {
      const Frn f = next++;
      scan[f] = ScanRecord{folders[rng() % folders.size()], "d" + std::to_string(rng() % 7) + "-" + std::to_string(f),
                           true, 0, 0, 1};
      folders.push_back(f);
    }
    for (uint64_t inode = 1; inode <= 60; ++inode) {
      const uint64_t alloc = 4096 * (1 + rng() % 9);
      const unsigned names = 1 + rng() % 4;
      for (unsigned k = 0; k < names; ++k) {
        const Frn f = next++;
        scan[f] = ScanRecord{folders[rng() % folders.size()], "f" + std::to_string(rng() % 5) + "-" + std::to_string(f),
                             false, alloc - 100, alloc, 2, names > 1 ? inode : 0};
      }
    }
    const auto path_of = [&](Frn f) {
      std::string path;
      for (; f != ROOT_FRN; f = scan.at(f).parent_frn) path = "/" + scan.at(f).name + path;
      return "/data" + path;
    };
    // The counted name of each file number, and the totals it gives.
    std::map<uint64_t, std::pair<std::string, Frn>> counted;
    for (const auto& [frn, r] : scan) {
      if (r.inode == 0) continue;
      const std::string path = path_of(frn);
      auto [at, fresh] = counted.try_emplace(r.inode, path, frn);
      if (!fresh && path < at->second.first) at->second = {path, frn};
    }
    std::map<Frn, uint64_t> expected;
    for (const auto& [frn, r] : scan) {
      if (r.is_dir || (r.inode != 0 && counted.at(r.inode).second != frn)) continue;
      for (Frn up = r.parent_frn;; up = scan.at(up).parent_frn) {
        expected[up] += r.alloc_size;
        if (up == ROOT_FRN) break;
      }
    }
    std::vector<std::pair<Frn, ScanRecord>> entries(scan.begin(), scan.end());
    std::optional<std::set<Frn>> first_extra;
    for (int order = 0; order < 3; ++order) {
      if (order == 1) std::reverse(entries.begin(), entries.end());
      if (order == 2) std::shuffle(entries.begin(), entries.end(), rng);
      ScanList list;
      for (const auto& [frn, r] : entries) list.add(frn, r);
      const VolumeIndex index = build_volume_index("/data", std::move(list), Stopwatch(*real_clock()), METHOD_WALK);
      std::set<Frn> extra;
      for (const IndexRecord& r : index.records) {
        if (r.extra_link) extra.insert(r.frn);
      }
      if (!first_extra) first_extra = extra;
      EXPECT_EQ(extra, *first_extra) << "seed " << seed << " order " << order;
      for (Frn f : folders) {
        const uint64_t want = expected.count(f) ? expected.at(f) : 0;
        EXPECT_EQ(index.folder_bytes(f), want) << "seed " << seed << " order " << order << " " << path_of(f);
      }
      EXPECT_EQ(index.total_bytes, expected[ROOT_FRN]) << "seed " << seed;
      EXPECT_EQ(index.files, scan.size() - folders.size() + 1) << "every name stays a file";
    }
  }
}

}  // namespace
}  // namespace vorlisk
