// Randomised comparison of the tuned evaluation and quick search with the
// reference ones: generated indexes (both path styles, deep and broken chains,
// cycles, names holding '*', '?' and separators, live changes, marks) and
// queries generated from the samples of the filter table must give the same
// hits in the same order, whatever the thread split or the hit limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/cache_format.h"
#include "index/journal_changes.h"
#include "index/marks.h"
#include "query/query_eval.h"
#include "query/path_verdicts.h"
#include "query/query_filters.h"
#include "query/quick_search.h"
#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "support/reference_query.h"

namespace vorlisk {
namespace {

using testing::Entry;

constexpr int64_t NOW = 1'750'000'000'000;

const std::vector<std::string> PIECES = {
    "a", "b", "ab", "ba", "abc", "node_modules", "temp", "docs", "readme", ".txt", ".md", ".TXT", "report",
    "Set", "*", "?", "\\", "/", " ", "-", "_", "é", "İ", "Σ", "ß", "x.y", "a*b", "caf", "2023", "."};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  const std::string& piece() { return PIECES[below(PIECES.size())]; }

  std::string name() {
    std::string out;
    const size_t parts = chance(0.03) ? 0 : 1 + below(3);
    for (size_t k = 0; k < parts; ++k) out += piece();
    return out;
  }

  VolumeIndex index() {
    static const std::vector<std::string> ROOTS = {"C:", "C:\\Data", "/home/u", "/", "\\\\srv\\share", "D:\\"};
    const std::string root = ROOTS[below(ROOTS.size())];
    std::vector<Entry> entries;
    std::vector<Frn> folders = {ROOT_FRN};
    Frn next = 100;
    const size_t count = 20 + below(200);
    for (size_t k = 0; k < count; ++k) {
      const bool is_dir = chance(0.3);
      Frn parent = folders[below(folders.size())];
      if (chance(0.03)) parent = 90'000 + below(3);  // a parent that is not indexed
      const int64_t mtime = chance(0.1) ? 0 : NOW - static_cast<int64_t>(below(1000)) * MS_PER_DAY;
      const uint64_t size = below(4) == 0 ? 0 : below(5'000'000);
      entries.push_back({next, parent, name(), is_dir, size, size + below(4096), mtime});
      if (is_dir) folders.push_back(next);
      ++next;
    }
    if (chance(0.25)) {  // a crowd: batches where nearly every record is a candidate
      const size_t crowd_folders = 1 + below(6);
      for (size_t k = 0; k < crowd_folders; ++k) {
        entries.push_back({next, folders[below(folders.size())], name(), true, 0, 0, NOW});
        folders.push_back(next++);
      }
      for (size_t k = 600 + below(600); k > 0; --k) {
        entries.push_back({next++, folders[folders.size() - 1 - below(crowd_folders)], name(), false, 1, 1, NOW});
      }
    }
    if (chance(0.3)) {  // a chain deeper than any path keeps
      Frn parent = folders[below(folders.size())];
      const size_t depth = 120 + below(20);
      for (size_t k = 0; k < depth; ++k) {
        // The top holds names that the deepest paths lose.
        const std::string folder = k < 8 ? "docs" : k % 7 == 0 ? "temp" : "d" + std::to_string(k);
        entries.push_back({next, parent, folder, true, 0, 0, NOW});
        parent = next++;
        if (k >= 110) entries.push_back({next++, parent, "readme.txt", false, 5, 5, NOW});
      }
    }
    if (chance(0.2)) {  // a cycle of parent links
      entries.push_back({next, next + 1, "docs", true, 0, 0, NOW});
      entries.push_back({next + 1, next, "cyc", true, 0, 0, NOW});
      entries.push_back({next + 2, next, "readme", false, 1, 1, NOW});
      next += 3;
    }
    VolumeIndex index = testing::make_index(root, entries);
    std::vector<JournalChange> changes;
    for (size_t k = below(10); k > 0; --k) {
      const Frn frn = 100 + below(next - 100);
      if (chance(0.4)) changes.push_back(JournalDelete{frn});
      else changes.push_back(JournalUpsert{frn, folders[below(folders.size())], name(), chance(0.3), below(100),
                                           static_cast<uint64_t>(NOW)});
    }
    if (chance(0.2)) {  // a number above 48 bits: paths go by the record that owns the low bits
      changes.push_back(JournalUpsert{(Frn{1} << 50) | (100 + below(next - 100)), folders[below(folders.size())],
                                      name(), false, below(100), static_cast<uint64_t>(NOW)});
    }
    apply_journal_changes(index, changes, [](std::string) {});
    for (IndexRecord& r : index.records) {
      if (chance(0.05)) r.system = 1;
      if (chance(0.03)) r.excluded = 1;
    }
    fill_record_flags(index);  // the query's flags column follows bits set by hand
    return index;
  }

  // A sample token of a row of the filter table, each '@' a name piece and
  // each '#' a number.
  std::string token() {
    static const std::vector<std::string_view> samples = [] {
      std::vector<std::string_view> all;
      for (const QueryFilter& filter : query_filters()) all.insert(all.end(), filter.samples.begin(), filter.samples.end());
      return all;
    }();
    std::string out;
    for (char c : samples[below(samples.size())]) {
      if (c == '@') out += piece();
      else if (c == '#') out += std::to_string(below(3'000'000));
      else out += c;
    }
    return out;
  }

  std::string query() {
    std::string out;
    for (size_t k = 1 + below(4); k > 0; --k) out += token() + " ";
    return out;
  }

 private:
  std::mt19937 rng_;
};

ParsedQuery parsed(std::string_view text) {
  static const testing::FakeClock clock{NOW};
  return parse_query(text, clock);
}

TEST(QueryDifferentialTest, EvaluationEqualsTheReference) {
  const uint32_t base = std::random_device{}();
  for (uint32_t round = 0; round < 80; ++round) {
    const uint32_t seed = base + round;
    Generator gen(seed);
    const VolumeIndex index = gen.index();
    for (int k = 0; k < 30; ++k) {
      const std::string text = gen.query();
      ParsedQuery query = parsed(text);
      query.include_system = gen.chance(0.5);
      query.use_alloc = gen.chance(0.5);
      const std::vector<uint32_t> expected = testing::reference_run_query(index, query);
      EvalOptions options;
      // A split over threads now and then (each split starts threads).
      options.max_workers = gen.chance(0.15) ? 3 : static_cast<unsigned>(gen.below(2));
      if (gen.chance(0.3)) options.max_hits = gen.below(8);
      std::vector<uint32_t> got = {7};  // appended to, never cleared
      run_query_on_volume(index, query, got, options);
      std::vector<uint32_t> want = {7};
      want.insert(want.end(), expected.begin(),
                  expected.begin() + static_cast<ptrdiff_t>(std::min(expected.size(), options.max_hits)));
      ASSERT_EQ(got, want) << "seed " << seed << " root " << index.root << " query '" << text << "' workers "
                           << options.max_workers;
    }
  }
}

// The path test at its edges, on an index large enough that every record is a
// candidate of a batch and the names are noted for the path test: a folder
// whose name matches above files whose own names do not (and the reverse), the
// root, a chain deeper than a path keeps, and from one to eight path terms (the
// per-folder states then take from 4 to 16 bits, and an eighth term needs the
// full path), each split over several threads.
TEST(QueryDifferentialTest, PathTestsAtTheirEdgesEqualTheReference) {
  std::mt19937 rng(7);
  const std::vector<std::string> folder_names = {"steam", "node_modules", "a", "b",  "ab",
                                                 "x",     "Steam Library", "d1", "d2", "d3"};
  const std::vector<std::string> file_names = {"readme.txt", "steam.cfg", "x", "ab.cfg", "node_modules.txt"};
  std::vector<Entry> entries;
  std::vector<Frn> folders = {ROOT_FRN};
  Frn next = 100;
  for (int k = 0; k < 1'200; ++k) {
    // Mostly below one of the last folders made: paths that hold many terms.
    const size_t recent = std::min<size_t>(folders.size(), 40);
    const Frn parent = rng() % 8 == 0 ? ROOT_FRN : folders[folders.size() - 1 - rng() % recent];
    entries.push_back({next, parent, folder_names[rng() % folder_names.size()], true, 0, 0, NOW});
    folders.push_back(next++);
  }
  Frn parent = ROOT_FRN;  // deeper than a path keeps, a match near the top
  for (int k = 0; k < 140; ++k) {
    entries.push_back({next, parent, k == 3 ? "steam" : "d" + std::to_string(k % 10), true, 0, 0, NOW});
    parent = next++;
    folders.push_back(parent);
  }
  for (int k = 0; k < 8'000; ++k) {
    entries.push_back({next++, folders[rng() % folders.size()], file_names[rng() % file_names.size()], false, 1, 1,
                       NOW});
  }
  for (const char* root : {"C:", "/"}) {
    const VolumeIndex index = testing::make_index(root, entries);
    for (const char* text : {"path:steam", "!node_modules", "path:steam !node_modules", "readme !node_modules",
                             "path:steam ext:cfg", "path:a path:b", "path:a path:b path:x path:ab path:d1",
                             "path:a path:b path:x path:ab path:d1 path:steam",
                             "path:a path:b path:x path:ab path:d1 path:steam path:d2 !library",
                             "path:a path:b path:x path:ab path:d1 path:steam path:d2 path:d3",
                             "path:\\steam", "!steam\\d", "!\\d9\\d0"}) {
      // The separator of the root in a term.
      std::string written = text;
      if (std::string_view(root) == "/") std::replace(written.begin(), written.end(), '\\', '/');
      ParsedQuery query = parsed(written);
      query.include_system = true;
      const std::vector<uint32_t> expected = testing::reference_run_query(index, query);
      ASSERT_FALSE(expected.empty()) << "query '" << written << "' finds nothing to compare";
      for (unsigned workers : {1u, 3u, 8u}) {
        EvalOptions options;
        options.max_workers = workers;
        std::vector<uint32_t> got;
        run_query_on_volume(index, query, got, options);
        ASSERT_EQ(got, expected) << "root " << root << " query '" << written << "' workers " << workers;
      }
    }
  }
}

// The per-record columns that the extension and time tests pass over most
// records by: built, restored from a cache file and changed live (new entries,
// renames, deletions, new times of files and folders; names of several dots,
// none, a last dot; times around the bounds, 0, before 1970), an index keeps
// one extension code per record, that of its name, and one time bucket, that
// of its time, and every extension and time form finds what the reference
// finds.
TEST(QueryDifferentialTest, QueryColumnsFollowLiveChangesAndEqualTheReference) {
  const std::vector<std::string> names = {"a.txt", "B.TXT", "x.tar.gz", "tar.gz", ".txt", "txt", "a.", "a.md.txt",
                                          "notes.Md", "gz", "a.b.c", "report.pdf", "report.docx", "é.PDF", "ß.gz"};
  std::mt19937 rng(11);
  std::vector<Entry> entries;
  std::vector<Frn> folders = {ROOT_FRN};
  Frn next = 100;
  // Times from days before the bound of "modified:>2025-06-01" to days after,
  // a few exactly on it and on the edges of the buckets, some unknown (0) or
  // before 1970.
  const int64_t bound = 1'748'736'000'000;  // 2025-06-01 00:00 UTC
  auto time = [&]() -> int64_t {
    switch (rng() % 8) {
      case 0: return 0;
      case 1: return -static_cast<int64_t>(rng() % 1'000'000);
      case 2: return bound + static_cast<int64_t>(rng() % 3) - 1;
      case 3: return (((bound >> MTIME_BUCKET_SHIFT) + static_cast<int64_t>(rng() % 3) - 1) << MTIME_BUCKET_SHIFT) -
                     static_cast<int64_t>(rng() % 2);
      default: return bound + (static_cast<int64_t>(rng() % 20) - 10) * MS_PER_DAY / 4;
    }
  };
  for (int k = 0; k < 3'000; ++k) {
    const bool is_dir = rng() % 10 == 0;
    entries.push_back({next, folders[rng() % folders.size()], names[rng() % names.size()], is_dir, 1, 1, time()});
    if (is_dir) folders.push_back(next);
    ++next;
  }
  VolumeIndex built = testing::make_index("/", entries);
  Result<VolumeIndex> restored = load_cached_index(encode_index_cache(built));
  ASSERT_TRUE(restored) << restored.error();
  for (VolumeIndex* index : {&built, &*restored}) {
    std::vector<JournalChange> changes;
    for (int k = 0; k < 400; ++k) {
      const Frn frn = rng() % 3 == 0 ? next++ : 100 + rng() % (next - 100);  // new, or a rename of one there
      const uint64_t when = static_cast<uint64_t>(std::max<int64_t>(time(), 0));
      switch (rng() % 6) {
        case 0: changes.push_back(JournalDelete{frn}); break;
        case 1: changes.push_back(JournalModified{.frn = frn, .size = 2, .mtime_ms = when}); break;
        case 2: changes.push_back(JournalModified{.frn = frn, .mtime_ms = when, .folder_time = true}); break;
        case 3:
          changes.push_back(JournalModified{.frn = frn, .mtime_ms = when, .relisted_folder = true});
          break;
        default:
          changes.push_back(JournalUpsert{frn, folders[rng() % folders.size()], names[rng() % names.size()], false, 1,
                                          when});
      }
    }
    // Every folder a new time, as a change feed gives them.
    for (const Frn folder : folders) {
      if (folder != ROOT_FRN) changes.push_back(JournalModified{.frn = folder, .mtime_ms = static_cast<uint64_t>(
                                                                    std::max<int64_t>(time(), 0)),
                                                                .folder_time = true});
    }
    apply_journal_changes(*index, changes, [](std::string) {});
    ASSERT_EQ(index->extension_codes.size(), index->records.size());
    ASSERT_EQ(index->mtime_buckets.size(), index->records.size());
    for (uint32_t i = 0; i < index->record_count(); ++i) {
      ASSERT_EQ(index->extension_codes[i], extension_code(index->lower_name(i))) << "record " << i;
      ASSERT_EQ(index->mtime_buckets[i], mtime_bucket(index->records[i].mtime_ms)) << "record " << i;
    }
    for (const char* text : {"ext:txt", "ext:gz", "ext:tar.gz", "ext:md.txt", "ext:pdf,docx", "ext:md", "ext:c",
                             "ext:b.c", "ext:", "ext:txt type:file", "a ext:txt", "ext:PDF",
                             "modified:>2025-06-01", "modified:<2025-06-01", "modified:2025-06-01",
                             "modified:>2025-05-31 modified:<2025-06-02", "modified:>2025-06-03 modified:<2025-05-30",
                             "modified:>1970-01-01", "modified:<1970-01-02", "modified:>2200-01-01",
                             "modified:<300d", "ext:txt modified:>2025-06-01", "type:dir modified:<2025-06-01"}) {
      ParsedQuery query = parsed(text);
      query.include_system = true;
      const std::vector<uint32_t> expected = testing::reference_run_query(*index, query);
      for (unsigned workers : {0u, 1u, 3u}) {
        EvalOptions options;
        options.max_workers = workers;
        std::vector<uint32_t> got;
        run_query_on_volume(*index, query, got, options);
        ASSERT_EQ(got, expected) << "query '" << text << "' workers " << workers;
      }
    }
  }
}

// Whether the index's flags column and folder numbering say what its records
// and parent_index say: one flags byte per record, that of its bits; every
// folder numbered once, by its record; per record the number of the folder
// that parent_index gives (or the code of the root, a break, a file's record);
// per folder the same of its own parent.
::testing::AssertionResult columns_in_step(const VolumeIndex& index) {
  const size_t n = index.records.size();
  if (index.record_flags.size() != n) return ::testing::AssertionFailure() << "no flags column";
  if (!index.folders_in_step() || index.parent_index.size() != n)
    return ::testing::AssertionFailure() << "no folder numbering";
  for (uint32_t i = 0; i < n; ++i) {
    if (index.record_flags[i] != record_flags_of(index.records[i]))
      return ::testing::AssertionFailure() << "flags of record " << i;
  }
  std::vector<uint32_t> seen(n, FOLDER_NONE);
  for (uint32_t f = 0; f < index.folder_records.size(); ++f) {
    const uint32_t r = index.folder_records[f];
    if (r >= n || !index.records[r].is_dir || seen[r] != FOLDER_NONE || index.folder_number(r) != f)
      return ::testing::AssertionFailure() << "folder number " << f;
    seen[r] = f;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (index.records[i].is_dir && seen[i] == FOLDER_NONE) return ::testing::AssertionFailure() << "folder " << i;
    const uint32_t p = index.parent_index[i];
    const uint32_t want = p == NO_RECORD ? (index.records[i].parent_frn == ROOT_FRN ? FOLDER_ROOT : FOLDER_ORPHAN)
                          : index.records[p].is_dir ? seen[p]
                                                    : FOLDER_NONE;
    if (index.parent_folders[i] != want) return ::testing::AssertionFailure() << "parent folder of record " << i;
    if (index.records[i].is_dir && index.folder_parents[seen[i]] != want)
      return ::testing::AssertionFailure() << "parent of folder " << seen[i];
  }
  return ::testing::AssertionSuccess();
}

// The path and exclusion forms decided from the per-folder table and the
// flags column, on an index where every record is a candidate (so the table
// is built; records below a break and below a file's record among them),
// against the reference, after each of: the build, a restore from
// a cache file, batches of live changes (new folders and files, moves of
// folders below newer folders and back up, deletions of folders with what
// they hold), new marks from an exclude list and a tombstone's deletion; and
// the columns in step with the records after each.
TEST(QueryDifferentialTest, FolderTableAndFlagsColumnFollowChangesMarksAndDeletions) {
  std::mt19937 rng(23);
  const std::vector<std::string> folder_names = {"steam", "node_modules", "docs", "a", "steamapps", "lib", "x"};
  const std::vector<std::string> file_names = {"readme.txt", "steam.cfg", "a.md", "node_modules.txt", "x"};
  std::vector<Entry> entries;
  std::vector<Frn> folders = {ROOT_FRN};
  Frn next = 100;
  for (int k = 0; k < 600; ++k) {
    entries.push_back({next, folders[rng() % folders.size()], folder_names[rng() % folder_names.size()], true, 0, 0,
                       NOW});
    folders.push_back(next++);
  }
  for (int k = 0; k < 5'000; ++k) {
    entries.push_back({next++, folders[rng() % folders.size()], file_names[rng() % file_names.size()], false, 1, 1,
                       NOW});
  }
  entries.push_back({next++, 90'000, "steam", true, 0, 0, NOW});  // below a break
  // Below a file's record (a folder's record that became a file): a file and
  // a folder with a file of its own, whose paths hold the file's name.
  const Frn file_parent = next++;
  entries.push_back({file_parent, folders[5], "steam.cfg", false, 1, 1, NOW});
  entries.push_back({next++, file_parent, "x", false, 1, 1, NOW});
  entries.push_back({next, file_parent, "lib", true, 0, 0, NOW});
  entries.push_back({next + 1, next, "readme.txt", false, 1, 1, NOW});
  next += 2;
  const VolumeIndex built = testing::make_index("/", entries);
  Result<VolumeIndex> restored = load_cached_index(encode_index_cache(built));
  ASSERT_TRUE(restored) << restored.error();
  VolumeIndex index = std::move(*restored);
  auto compare = [&](const std::string& stage) {
    ASSERT_TRUE(columns_in_step(index)) << stage;
    const std::vector<std::string> none;
    const std::vector<std::string> steam = {"steam"};
    ASSERT_TRUE(PathVerdicts(index, index.record_count(), steam, none, true, true, true).uses_folder_table()) << stage;
    bool system = false;  // system entries in every other query
    for (const char* text : {"path:steam", "!node_modules", "path:steam !node_modules", "readme !node_modules",
                             "path:steam path:docs", "path:/steam", "type:dir path:steam", "type:file !steam",
                             "path:steamapps/lib", "path:steam"}) {
      {
        system = !system;
        ParsedQuery query = parsed(text);
        query.include_system = system;
        const std::vector<uint32_t> expected = testing::reference_run_query(index, query);
        for (unsigned workers : {1u, 3u}) {
          EvalOptions options;
          options.max_workers = workers;
          std::vector<uint32_t> got;
          run_query_on_volume(index, query, got, options);
          ASSERT_EQ(got, expected) << stage << ": query '" << text << "' workers " << workers << " system "
                                   << system;
        }
      }
    }
    // The quick search's ranking reads the same folder columns: below the
    // file's record, below the break, and broad queries whose rows are the
    // shortest of many.
    VolumeMap volumes;
    volumes.emplace(1, index);
    const testing::FakeClock clock{NOW};
    for (const char* text : {"path:steam.cfg/", "path:steam.cfg/ readme", "steam", "lib", "readme !node_modules",
                             "type:dir a"}) {
      ASSERT_EQ(quick_search_rows(volumes, text, 50, clock),
                testing::reference_quick_search_rows(volumes, text, 50, clock))
          << stage << ": quick search '" << text << "'";
    }
  };
  compare("restored");
  for (int round = 0; round < 4; ++round) {
    std::vector<JournalChange> changes;
    for (int k = 0; k < 150; ++k) {
      const Frn some_folder = folders[rng() % folders.size()];
      switch (rng() % 5) {
        case 0:  // a new folder, maybe a move of one there (below a newer one)
          if (rng() % 2 == 0) {
            changes.push_back(JournalUpsert{next, some_folder, folder_names[rng() % folder_names.size()], true, 0, NOW});
            folders.push_back(next++);
          } else {
            const Frn moved = folders[1 + rng() % (folders.size() - 1)];
            if (moved != some_folder) {
              changes.push_back(JournalUpsert{moved, some_folder, folder_names[rng() % folder_names.size()], true, 0,
                                              NOW});
            }
          }
          break;
        case 1:  // a folder and what it holds gone
          changes.push_back(JournalDelete{folders[1 + rng() % (folders.size() - 1)], true});
          break;
        case 2:
          changes.push_back(JournalDelete{100 + rng() % (next - 100)});
          break;
        default:
          changes.push_back(JournalUpsert{next++, some_folder, file_names[rng() % file_names.size()], false, 1, NOW});
      }
    }
    apply_journal_changes(index, changes, [](std::string) {});
    compare("after live changes, round " + std::to_string(round));
  }
  // Marks: folders named by an exclude list, and marks from nothing again.
  std::vector<std::string> excludes;
  for (uint32_t i = 0; i < index.record_count() && excludes.size() < 20; i += 37) {
    if (index.records[i].is_dir && !index.records[i].deleted) excludes.push_back(record_path(index, index.records[i].frn));
  }
  remark_index(index, excludes);
  compare("after new marks");
  remark_index(index, {});
  compare("after the marks are lifted");
}

// The folder table's fields for the root and a break, which a record below
// either reads in place of a folder's: under a root whose own path holds the
// term (then every record's path does) and one whose path does not, with no
// folder at all and with a few, against the reference.
TEST(QueryDifferentialTest, FolderTableTakesTheRootsOwnPath) {
  for (const char* root : {"/data/steam", "/data"}) {
    for (const bool with_folders : {false, true}) {
      std::vector<Entry> entries;
      Frn next = 100;
      if (with_folders) {
        entries.push_back({next++, ROOT_FRN, "node_modules", true, 0, 0, NOW});
        entries.push_back({next++, 100, "steam", true, 0, 0, NOW});
        entries.push_back({next++, 90'000, "lib", true, 0, 0, NOW});  // below a break
      }
      for (int k = 0; k < 700; ++k) {
        const Frn parent = with_folders && k % 3 != 0 ? 100 + k % 3 : ROOT_FRN;
        entries.push_back({next++, parent, k % 5 == 0 ? "steam.cfg" : "readme.txt", false, 1, 1, NOW});
      }
      const VolumeIndex index = testing::make_index(root, entries);
      const std::vector<std::string> none, steam = {"steam"};
      ASSERT_TRUE(PathVerdicts(index, index.record_count(), steam, none, true, true, true).uses_folder_table());
      for (const char* text : {"path:steam", "!steam", "!node_modules", "path:steam !node_modules", "path:data"}) {
        ParsedQuery query = parsed(text);
        query.include_system = true;
        const std::vector<uint32_t> expected = testing::reference_run_query(index, query);
        for (unsigned workers : {1u, 3u}) {
          EvalOptions options;
          options.max_workers = workers;
          std::vector<uint32_t> got;
          run_query_on_volume(index, query, got, options);
          ASSERT_EQ(got, expected) << "root " << root << (with_folders ? " with" : " without") << " folders, query '"
                                   << text << "' workers " << workers;
        }
      }
    }
  }
}

TEST(QueryDifferentialTest, QuickSearchEqualsTheReference) {
  const uint32_t base = std::random_device{}();
  for (uint32_t round = 0; round < 30; ++round) {
    const uint32_t seed = base + round;
    Generator gen(seed);
    VolumeMap volumes;
    for (VolumeId id = 1 + static_cast<VolumeId>(gen.below(3)); id > 0; --id) volumes.emplace(id, gen.index());
    for (int k = 0; k < 15; ++k) {
      const std::string text = gen.query();
      const std::optional<uint64_t> limit = gen.chance(0.2) ? std::nullopt : std::optional<uint64_t>(gen.below(60));
      const testing::FakeClock clock{NOW};
      ASSERT_EQ(quick_search_rows(volumes, text, limit, clock),
                testing::reference_quick_search_rows(volumes, text, limit, clock))
          << "seed " << seed << " query '" << text << "'";
    }
  }
}

}  // namespace
}  // namespace vorlisk
