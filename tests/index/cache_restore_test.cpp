// The start-up load of a cache file (load_cached_index) against the reference
// (decode_index_cache, then rebuild_cached_index): on generated drives saved as
// an index saves them, with live appends, shuffled, with repeated Frns and
// damaged, both must give the same index field for field, or the same refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

#include "index/cache_format.h"
#include "index/excludes.h"
#include "index/scan_record_codec.h"

namespace vorlisk {
namespace {

using Entry = std::pair<Frn, ScanRecord>;

// The first difference between two indexes, or "" (the build time aside).
std::string difference(const VolumeIndex& a, const VolumeIndex& b) {
  std::ostringstream out;
  if (a.root != b.root || a.method != b.method) out << "root or method; ";
  if (a.files != b.files || a.dirs != b.dirs || a.total_bytes != b.total_bytes) out << "counters; ";
  if (a.journal != b.journal || a.usn_cursor != b.usn_cursor || a.restored != b.restored) {
    out << "journal, cursor or restored; ";
  }
  if (a.records.size() != b.records.size()) return out.str() + "record count";
  for (size_t i = 0; i < a.records.size(); ++i) {
    const IndexRecord& x = a.records[i];
    const IndexRecord& y = b.records[i];
    if (x.frn != y.frn || x.parent_frn != y.parent_frn || x.size != y.size || x.alloc_size != y.alloc_size ||
        x.mtime_ms != y.mtime_ms || x.name_offset != y.name_offset || x.is_dir != y.is_dir ||
        x.deleted != y.deleted || x.system != y.system || x.excluded != y.excluded) {
      out << "record " << i << " (frn " << x.frn << " vs " << y.frn << "); ";
      break;
    }
  }
  if (a.names != b.names) out << "names; ";
  if (a.name_arena != b.name_arena || a.name_offsets != b.name_offsets) out << "name block; ";
  auto same_map = [](const auto& m, const auto& n) {
    bool same = m.size() == n.size();
    m.for_each([&](uint64_t key, auto value) {
      const auto* other = n.find(key);
      same = same && other && *other == value;
    });
    return same;
  };
  if (!same_map(a.by_frn, b.by_frn)) out << "by_frn; ";
  if (!same_map(a.dir_bytes, b.dir_bytes)) out << "dir_bytes; ";
  return out.str();
}

std::string encode_file(const std::vector<Entry>& entries, std::string_view method = METHOD_MFT,
                        std::optional<JournalPosition> journal = JournalPosition{7, 1000}) {
  return encode_exact([&](auto& sink) {
    sink.u32(CACHE_FORMAT_VERSION);
    sink.text("C:");
    sink.text(method);
    encode_journal_position(sink, journal);
    sink.count(entries.size());
    for (const Entry& e : entries) encode_scan_entry(sink, e.first, e.second);
  });
}

// A drive of folders and files whose names repeat, differ only in case (ASCII
// and not), lower-case to other lengths, sit on the skip list or below an
// excluded folder, and a few whose parent is missing.
std::vector<Entry> generate_drive(size_t count, uint32_t seed) {
  static const char* const NAMES[] = {
      "readme.txt", "README.TXT", "Readme.txt", "Ärger", "ärger", "ÄRGER", "İstanbul", "ΟΔΟΣ",
      "Straße", "node_modules", "Windows", "temp", "Temp", "a", "A", "", "index.js", "photo.JPG",
      "photo.jpg", "z", "\xe5\x86\x99\xe7\x9c\x9f", "build"};
  std::mt19937 rng(seed);
  std::vector<Entry> entries;
  std::vector<Frn> folders{ROOT_FRN};
  for (size_t i = 0; i < count; ++i) {
    // Spread, as record numbers are; a few past 2^52.
    const Frn frn = rng() % 100 == 0 ? (Frn{1} << 60) + i : 100 + i * 7 + rng() % 5;
    const bool is_dir = rng() % 4 == 0;
    ScanRecord r;
    r.parent_frn = rng() % 50 == 0 ? 90'000'000 + rng() % 10 : folders[rng() % folders.size()];
    r.name = NAMES[rng() % std::size(NAMES)];
    if (rng() % 3 == 0) r.name += std::to_string(rng() % (count / 4 + 1));
    r.is_dir = is_dir;
    r.size = is_dir ? 0 : rng() % 3 == 0 ? 0 : rng() % 100000;
    r.alloc_size = r.size + rng() % 4096;
    r.mtime_ms = static_cast<int64_t>(rng());
    entries.emplace_back(frn, std::move(r));
    if (is_dir) folders.push_back(frn);
  }
  return entries;
}

ScanMap scan_of(const std::vector<Entry>& entries) {
  ScanMap scan;
  for (const Entry& e : entries) scan.insert_or_assign(e.first, e.second);
  return scan;
}

// The records of a built index as the save writes them (live ones, record order).
std::vector<Entry> saved_entries(const VolumeIndex& index) {
  std::vector<Entry> out;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    out.emplace_back(r.frn, ScanRecord{r.parent_frn, std::string(index.name(i)), r.is_dir != 0, r.size,
                                       r.alloc_size, r.mtime_ms});
  }
  return out;
}

void expect_same_load(const std::string& bytes, const std::string& what) {
  Result<DecodedCache> decoded = decode_index_cache(bytes);
  Result<VolumeIndex> fast = load_cached_index(bytes);
  if (!decoded.ok()) {
    ASSERT_FALSE(fast.ok()) << what << ": accepted what the reference refuses";
    EXPECT_EQ(fast.error(), decoded.error()) << what;
    return;
  }
  Result<VolumeIndex> reference = rebuild_cached_index(std::move(decoded).value());
  ASSERT_TRUE(reference.ok()) << what;
  ASSERT_TRUE(fast.ok()) << what << ": " << fast.error();
  EXPECT_EQ(difference(reference.value(), fast.value()), "") << what;
}

class CacheRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_exclude_reader([] { return std::vector<std::string>{"c:\\temp", "c:/build"}; });
  }
  void TearDown() override { set_exclude_reader({}); }
};

TEST_F(CacheRestoreTest, SameIndexAsTheFullBuildForEveryShapeOfFile) {
  // Small sizes meet the standard map's small bucket counts; the largest runs
  // every phase on several threads.
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{13}, size_t{40}, size_t{700},
                       size_t{70'000}}) {
    SCOPED_TRACE(count);
    const std::vector<Entry> drive = generate_drive(count, static_cast<uint32_t>(count));
    VolumeIndex built =
        build_volume_index("C:", scan_of(drive), std::chrono::steady_clock::now(), METHOD_MFT);
    const std::vector<Entry> saved = saved_entries(built);
    std::mt19937 rng(static_cast<uint32_t>(count) + 1);

    const bool large = count >= 10'000;
    expect_same_load(encode_file(saved), "as saved");
    if (!large) expect_same_load(encode_file(saved, "SVC", std::nullopt), "as saved, other method, no journal");

    // Live changes: appended records (new names, renames) and tombstones.
    std::vector<Entry> live;
    std::vector<Entry> appended;
    for (const Entry& e : saved) {
      if (rng() % 20 != 0) {
        live.push_back(e);
        continue;
      }
      Entry added = e;
      if (rng() % 2) {
        live.push_back(e);
        added.first = 80'000'000 + appended.size();  // a new file
      }  // else a rename: the old record is a tombstone, not saved
      added.second.name = (rng() % 2 ? "new " : "Renamed ") + added.second.name;
      appended.push_back(added);
    }
    live.insert(live.end(), appended.begin(), appended.end());
    expect_same_load(encode_file(live), "with live appends");

    // A later record with the same Frn replaces the earlier one in its place.
    std::vector<Entry> repeated;
    for (const Entry& e : saved) {
      repeated.push_back(e);
      if (rng() % 10 == 0) {
        Entry again = saved[rng() % saved.size()];
        if (rng() % 50 == 0) again.second.name = rng() % 2 ? "zz changed" : "README.txt";
        again.second.size += 1;
        repeated.push_back(again);
      }
    }
    expect_same_load(encode_file(repeated), "with repeated Frns");

    // Far from sorted: left to the full build, so only the small drives show
    // that the hand-over is faithful.
    if (large) continue;
    std::vector<Entry> shuffled = saved;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    expect_same_load(encode_file(shuffled), "shuffled");

    // The generated order itself: unsorted, as a file from elsewhere could be.
    expect_same_load(encode_file(drive), "unsorted");
  }
}

TEST_F(CacheRestoreTest, DamagedFilesGetTheSameRefusal) {
  const std::vector<Entry> entries = {
      {0x1234, ScanRecord{ROOT_FRN, "a.txt", false, 10, 16, 1000}},
      {0x1235, ScanRecord{0x1236, "Ärger", false, 1, 1, 1}},
      {0x1236, ScanRecord{ROOT_FRN, "docs", true, 0, 0, 2}}};
  const std::string good = encode_file(entries);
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
      {with(first_bool_at, "\x02"), "a bool byte of 2"},
      {with(first_name_length_at + 8, "\xff"), "a name that is not UTF-8"},
      {with(4 + 8 + 2 + 8 + 3, "\x02"), "a journal tag of 2"},
  };
  for (const auto& c : cases) expect_same_load(c.bytes, c.what);
}

}  // namespace
}  // namespace vorlisk
