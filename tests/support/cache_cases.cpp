/*
 * Generates drives, writes them as cache files and checks that two ways of loading give the same
 * index. generate_drive makes the entries, with_live_appends and with_repeated_frns turn them into
 * harder sequences, and encode_cache_file makes the bytes. expect_same_load feeds the bytes to
 * load_cached_index and to the reference, decode_index_cache followed by rebuild_cached_index, and
 * compares the results through index_difference. The random generators are seeded or passed in, so
 * a seed repeats its case.
 */
#include "support/cache_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "index/cache_format.h"
#include "index/scan_record_codec.h"

namespace vorlisk::testing {

std::string index_difference(const VolumeIndex& a, const VolumeIndex& b) {
  std::ostringstream out;
  if (a.root != b.root || a.method != b.method) out << "root or method; ";
  if (a.files != b.files || a.dirs != b.dirs || a.total_bytes != b.total_bytes) out << "counters; ";
  if (a.journal != b.journal || a.usn_cursor != b.usn_cursor || a.restored != b.restored) {
    out << "journal, cursor or restored; ";
  }
  // Returns early because the loop below reads b.records with the indexes of a.
  if (a.records.size() != b.records.size()) return out.str() + "record count";
  for (size_t i = 0; i < a.records.size(); ++i) {
    const IndexRecord& x = a.records[i];
    const IndexRecord& y = b.records[i];
    if (x.frn != y.frn || x.parent_frn != y.parent_frn || x.size != y.size || x.alloc_size != y.alloc_size ||
        x.mtime_ms != y.mtime_ms || x.name_offset != y.name_offset || x.is_dir != y.is_dir ||
        x.deleted != y.deleted || x.system != y.system || x.excluded != y.excluded ||
        x.extra_link != y.extra_link || x.unreadable != y.unreadable) {
      out << "record " << i << " (frn " << x.frn << " vs " << y.frn << "); ";
      // Only the first differing record is named; one shift would otherwise report each record
      // after it.
      break;
    }
  }
  if (a.names != b.names) out << "names; ";
  if (a.name_arena != b.name_arena || a.name_offsets != b.name_offsets) out << "name block; ";
  if (a.parent_index != b.parent_index) out << "parent links; ";
  if (a.extension_codes != b.extension_codes || a.mtime_buckets != b.mtime_buckets ||
      a.record_flags != b.record_flags) {
    out << "query columns; ";
  }
  if (a.folder_records != b.folder_records || a.folder_lookup != b.folder_lookup ||
      a.parent_folders != b.parent_folders || a.folder_parents != b.folder_parents) {
    out << "folder columns; ";
  }
  // Equal sizes plus each key of m found in n with the same value make the maps equal, whatever
  // order they iterate in.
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

std::string encode_cache_file(const std::vector<CacheEntry>& entries, std::string_view method,
                              std::optional<JournalPosition> journal) {
  return encode_exact([&](auto& sink) {
    sink.u32(CACHE_FORMAT_VERSION);
    sink.text("C:");
    sink.text(method);
    encode_journal_position(sink, journal);
    sink.count(entries.size());
    // Entries are written in the order given, repeated numbers included. The unreadable mark and
    // the inode are not written, so they do not survive a round trip.
    for (const CacheEntry& e : entries) {
      const ScanRecord& r = e.second;
      sink.u64(e.first);
      sink.u64(r.parent_frn);
      sink.text(r.name);
      sink.u8(static_cast<uint8_t>((r.is_dir ? CACHE_FLAG_FOLDER : 0) | (r.extra_link ? CACHE_FLAG_EXTRA_LINK : 0)));
      sink.u64(r.size);
      sink.u64(r.alloc_size);
      sink.i64(r.mtime_ms);
    }
  });
}

std::vector<CacheEntry> generate_drive(size_t count, uint32_t seed, bool dense_frns) {
  static const char* const NAMES[] = {
      "readme.txt", "README.TXT", "Readme.txt", "Ärger", "ärger", "ÄRGER", "İstanbul", "ΟΔΟΣ",
      "Straße", "node_modules", "Windows", "temp", "Temp", "a", "A", "", "index.js", "photo.JPG",
      "photo.jpg", "z", "\xe5\x86\x99\xe7\x9c\x9f", "build",
      // The Kelvin sign lower-cases to a shorter "k", as "İ" does to a longer "i̇".
      "\xe2\x84\xaa" "elvin"};
  std::mt19937 rng(seed);
  std::vector<CacheEntry> entries;
  std::vector<Frn> folders{ROOT_FRN};
  for (size_t i = 0; i < count; ++i) {
    // Spread, as record numbers are; a few past 2^52.
    const Frn frn = dense_frns           ? 64 + i + i / 2
                    : rng() % 100 == 0 ? (Frn{1} << 60) + i
                                       : 100 + i * 7 + rng() % 5;
    const bool is_dir = rng() % 4 == 0;
    ScanRecord r;
    // About one record in fifty gets a parent number from 90,000,000 up, meant to match no record.
    // The others pick the root or a folder made earlier, since a folder joins the list only after
    // its own record, so no cycles arise.
    r.parent_frn = rng() % 50 == 0 ? 90'000'000 + rng() % 10 : folders[rng() % folders.size()];
    r.name = NAMES[rng() % std::size(NAMES)];
    // Two thirds of the names stay as listed, so equal names and names differing only in case are
    // common. The + 1 keeps the divisor above zero for small counts.
    if (rng() % 3 == 0) r.name += std::to_string(rng() % (count / 4 + 1));
    r.is_dir = is_dir;
    r.unreadable = is_dir && frn % 5 == 0;  // a folder the scan could not list
    r.size = is_dir ? 0 : rng() % 3 == 0 ? 0 : rng() % 100000;
    r.alloc_size = r.size + rng() % 4096;
    r.mtime_ms = static_cast<int64_t>(rng());
    entries.emplace_back(frn, std::move(r));
    if (is_dir) folders.push_back(frn);
  }
  return entries;
}

ScanMap scan_of(const std::vector<CacheEntry>& entries) {
  ScanMap scan;
  // When a number repeats, the later entry replaces the earlier one.
  for (const CacheEntry& e : entries) scan.insert_or_assign(e.first, e.second);
  return scan;
}

std::vector<CacheEntry> saved_entries(const VolumeIndex& index) {
  std::vector<CacheEntry> out;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    out.emplace_back(r.frn, ScanRecord{r.parent_frn, std::string(index.name(i)), r.is_dir != 0, r.size,
                                       r.alloc_size, r.mtime_ms, /*inode=*/0, r.extra_link != 0, r.unreadable != 0});
  }
  return out;
}

void expect_same_load(const std::string& bytes, const std::string& what) {
  // Two excluded folders, so that the marks are compared too.
  const ExcludeReader excludes = [] { return std::vector<std::string>{"c:\\temp", "c:/build"}; };
  Result<DecodedCache> decoded = decode_index_cache(bytes);
  Result<VolumeIndex> fast = load_cached_index(bytes, excludes);
  // Refused bytes must be refused by both loaders with the same text; there is no index to compare
  // then.
  if (!decoded.ok()) {
    ASSERT_FALSE(fast.ok()) << what << ": accepted what the reference refuses";
    EXPECT_EQ(fast.error(), decoded.error()) << what;
    return;
  }
  Result<VolumeIndex> reference = rebuild_cached_index(std::move(decoded).value(), excludes);
  ASSERT_TRUE(reference.ok()) << what;
  ASSERT_TRUE(fast.ok()) << what << ": " << fast.error();
  EXPECT_EQ(index_difference(reference.value(), fast.value()), "") << what;
}

std::vector<CacheEntry> with_live_appends(const std::vector<CacheEntry>& saved, std::mt19937& rng) {
  std::vector<CacheEntry> live;
  std::vector<CacheEntry> appended;
  for (const CacheEntry& e : saved) {
    // About one entry in twenty is picked. Half of those stay and gain a copy under a new number;
    // the rest move to the end under their old number with a new name.
    if (rng() % 20 != 0) {
      live.push_back(e);
      continue;
    }
    CacheEntry added = e;
    if (rng() % 2) {
      live.push_back(e);
      // The size counts renames too, so the new numbers can have gaps but do not repeat: with two
      // entries appended, the next is 80,000,002.
      added.first = 80'000'000 + appended.size();  // a new file
    }  // else a rename: the old record is a tombstone, not saved
    added.second.name = (rng() % 2 ? "new " : "Renamed ") + added.second.name;
    appended.push_back(added);
  }
  // The changed entries follow all the kept ones, so the result is no longer in the order of the
  // saved list.
  live.insert(live.end(), appended.begin(), appended.end());
  return live;
}

std::vector<CacheEntry> with_repeated_frns(const std::vector<CacheEntry>& saved, std::mt19937& rng) {
  std::vector<CacheEntry> repeated;
  for (const CacheEntry& e : saved) {
    repeated.push_back(e);
    if (rng() % 10 == 0) {
      // The copy is drawn from the whole list, so it can come before the entry it repeats as well
      // as after it.
      CacheEntry again = saved[rng() % saved.size()];
      if (rng() % 50 == 0) again.second.name = rng() % 2 ? "zz changed" : "README.txt";
      // The extra byte makes the copy differ from its source, so a comparison shows which of the
      // two a loader kept.
      again.second.size += 1;
      repeated.push_back(again);
    }
  }
  return repeated;
}

}  // namespace vorlisk::testing
