/*
 * Applies hand-made and random lists of journal changes to an in-memory index and checks that
 * records, totals, paths, parent links, marks and generation follow. Most cases use a fixture that
 * builds one small drive and passes batches through a wrapper collecting the reported lines; the
 * later cases on hard links and on-disk sizes build their index from a scan map. Small cases
 * compare with totals worked out by hand, while the larger ones take a fresh build, a full recount
 * or a plain recomputation as the oracle. Changes within a batch take effect in order, so later
 * ones may rely on records that earlier ones made.
 */
#include "index/journal_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "index/excludes.h"
#include "index/marks.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::make_index;
using testing::record_of;

constexpr uint64_t GIB = uint64_t{1} << 30;

// C:\a\b\old.txt (40 bytes), C:\a\x.bin (100 bytes), C:\x\big (1 GiB in x\big\blob),
// C:\y (empty folder).
std::vector<testing::Entry> drive() {
  // The starting totals that the tests below build on: 3 files, 5 folders, GIB + 140 bytes in all
  // and under the root (Frn 5), 140 under a, 40 under b, GIB under both x and big, and 0 under y.
  return {dir(10, 5, "a"),    dir(11, 10, "b"),  file(12, 11, "old.txt", 40), file(13, 10, "x.bin", 100),
          dir(20, 5, "x"),    dir(21, 20, "big"), file(22, 21, "blob", GIB),   dir(30, 5, "y")};
}

class JournalChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { index = make_index("C:", drive()); }

  // Returns the number of changes that took effect, skipped ones not included. Lines pile up over
  // all calls in one test, so a test that applies twice compares the whole list. The exclude list
  // is handed over as a callback, so a test has to fill it before it calls this.
  uint64_t apply(std::vector<JournalChange> changes) {
    return apply_journal_changes(
        index, changes, [this](std::string line) { lines.push_back(std::move(line)); }, [this] { return excludes; });
  }
  // The totals that a change may move, for before/after comparisons.
  std::vector<uint64_t> totals() const {
    // Tests read these by position: 0 files, 1 folders, 2 total bytes, 3 the root, 4 a, 5 b, 6 x,
    // 7 big, 8 y. A new total belongs at the end, or the positions shift.
    return {index.files, index.dirs, index.total_bytes, index.folder_bytes(5), index.folder_bytes(10),
            index.folder_bytes(11), index.folder_bytes(20), index.folder_bytes(21), index.folder_bytes(30)};
  }

  VolumeIndex index;
  std::vector<std::string> lines;
  std::vector<std::string> excludes;  // the list new records are marked from
};

TEST_F(JournalChangesTest, RepeatedUpsertIsSkippedButACaseChangeIsARename) {
  const std::vector<uint64_t> before = totals();
  const size_t records = index.records.size();
  // Parent, name, kind and size match the record, and the differing time (99999) alone does not
  // make an upsert count as a change.
  EXPECT_EQ(apply({JournalUpsert{13, 10, "x.bin", false, 100, 99999}}), 0u);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(index.records.size(), records);

  const uint32_t old_record = record_of(index, 13);
  EXPECT_EQ(apply({JournalUpsert{13, 10, "X.bin", false, 100, 5}}), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"+ C:\\a\\X.bin"});
  // A rename does not edit the record in place: it marks the old one deleted and appends a new
  // one, whose position is therefore the former record count. Anything that holds a record
  // position across a batch may point at a deleted record afterwards.
  EXPECT_EQ(index.records.size(), records + 1);
  EXPECT_TRUE(index.records[old_record].deleted);
  EXPECT_EQ(record_of(index, 13), records);
  EXPECT_EQ(index.lower_name(static_cast<uint32_t>(records)), "x.bin");
  EXPECT_EQ(totals(), before);
}

TEST_F(JournalChangesTest, ModifiedUpdatesTimeAndSizes) {
  const std::vector<uint64_t> before = totals();
  const uint32_t r = record_of(index, 13);
  EXPECT_EQ(apply({JournalModified{13, 100, 777}}), 1u);
  EXPECT_EQ(index.records[r].mtime_ms, 777);
  EXPECT_EQ(totals(), before) << "same size: no total moves";

  // Growing from 100 to 130 bytes must add the difference of 30, not the new size, to the index
  // total and to each folder above the file.
  EXPECT_EQ(apply({JournalModified{13, 130, 0}}), 1u);
  EXPECT_EQ(index.records[r].mtime_ms, 777) << "time 0 keeps the old time";
  EXPECT_EQ(index.records[r].size, 130u);
  EXPECT_EQ(index.total_bytes, before[2] + 30);
  EXPECT_EQ(index.folder_bytes(10), before[4] + 30);
  EXPECT_EQ(index.folder_bytes(5), before[3] + 30);
  EXPECT_EQ(lines, (std::vector<std::string>{"~ C:\\a\\x.bin (100 bytes)", "~ C:\\a\\x.bin (130 bytes)"}));

  // A folder, an unknown Frn and an unchanged state change nothing.
  EXPECT_EQ(apply({JournalModified{10, 5, 5}, JournalModified{404, 5, 5}, JournalModified{13, 130, 777}}), 0u);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(JournalChangesTest, CreatingAndDeletingAFileMovesEveryTotal) {
  const std::vector<uint64_t> before = totals();
  // The new file lies two folders deep, so its 100 bytes have to climb through b and a to the
  // root.
  EXPECT_EQ(apply({JournalUpsert{50, 11, "new.txt", false, 100, 1}}), 1u);
  EXPECT_EQ(index.folder_bytes(11), before[5] + 100);
  EXPECT_EQ(index.folder_bytes(10), before[4] + 100);
  EXPECT_EQ(index.folder_bytes(5), before[3] + 100);
  EXPECT_EQ(index.total_bytes, before[2] + 100);
  EXPECT_EQ(index.files, before[0] + 1);
  EXPECT_EQ(record_path(index, 50), "C:\\a\\b\\new.txt");

  EXPECT_EQ(apply({JournalDelete{50}}), 1u);
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(lines, (std::vector<std::string>{"+ C:\\a\\b\\new.txt", "- C:\\a\\b\\new.txt"}));
  // The Frn no longer leads to a record, so the path consists of the drive and the orphan marker,
  // without the old name.
  EXPECT_EQ(record_path(index, 50), "C:\\<orphan>");
  EXPECT_EQ(apply({JournalDelete{50}}), 0u) << "a second delete finds nothing";
}

TEST_F(JournalChangesTest, TotalsThatWereOffStopAtZero) {
  // Totals are set below what the deletion takes away: 100 bytes leave a total of 10, a folder
  // holding 5 and a root holding 1. An unsigned subtraction without a floor would wrap each of
  // them to a value near 2^64.
  index.total_bytes = 10;
  index.files = 0;
  index.dir_bytes[10] = 5;
  index.dir_bytes[5] = 1;
  EXPECT_EQ(apply({JournalDelete{13}}), 1u);
  EXPECT_EQ(index.total_bytes, 0u);
  EXPECT_EQ(index.files, 0u);
  EXPECT_EQ(index.folder_bytes(10), 0u);
  EXPECT_EQ(index.folder_bytes(5), 0u);
  index.dirs = 0;
  EXPECT_EQ(apply({JournalDelete{30}}), 1u);
  EXPECT_EQ(index.dirs, 0u);
}

// Sizes past 2^63 must neither wrap a total nor turn negative in a signed sum.
TEST_F(JournalChangesTest, HugeSizesSaturate) {
  // This is 2^64 - 2. The first change alone already overflows a's total, as 140 - 100 + huge is
  // past the maximum, so the totals have to stick at UINT64_MAX.
  const uint64_t huge = UINT64_MAX - 1;
  EXPECT_EQ(apply({JournalModified{13, huge, 1}, JournalModified{12, huge, 1}}), 2u);
  EXPECT_EQ(index.total_bytes, UINT64_MAX);
  EXPECT_EQ(index.folder_bytes(10), UINT64_MAX);
  EXPECT_EQ(index.folder_bytes(5), UINT64_MAX);
  // y starts at 0 and can hold this size exactly, so deleting the file brings it back to 0. A
  // total that has saturated lost its true value and could not be restored that way, which is why
  // only y is compared here.
  EXPECT_EQ(apply({JournalUpsert{60, 30, "vast", false, huge, 1}}), 1u);
  EXPECT_EQ(index.folder_bytes(30), huge);
  EXPECT_EQ(apply({JournalDelete{60}}), 1u);
  EXPECT_EQ(index.folder_bytes(30), 0u);
}

TEST_F(JournalChangesTest, RenamingAFolderKeepsTotalsAndMovesPaths) {
  const std::vector<uint64_t> before = totals();
  const uint32_t old_record = record_of(index, 10);
  // Files and folders below name their parent by Frn, not by path or record position. Renaming one
  // folder thus moves the paths of everything in it without touching those records.
  EXPECT_EQ(apply({JournalUpsert{10, 5, "c", true, 0, 0}}), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"+ C:\\c"});
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(record_path(index, 12), "C:\\c\\b\\old.txt");
  EXPECT_EQ(index.records[old_record].deleted, 1);
  // The deleted record keeps its old name; only lookups by path and by Frn stop reaching it.
  EXPECT_EQ(index.name(old_record), "a");
  EXPECT_EQ(find_path_frn(index, "C:\\a"), std::nullopt);
  EXPECT_EQ(find_path_frn(index, "C:\\c\\b"), std::optional<Frn>(11));
}

TEST_F(JournalChangesTest, MovingAFolderMovesItsTotal) {
  const uint64_t root = index.folder_bytes(5);
  // The whole GIB leaves x and arrives in y. The root lies above both, so it has to end where it
  // began, and big keeps its own total because nothing inside it changed.
  EXPECT_EQ(apply({JournalUpsert{21, 30, "big", true, 0, 0}}), 1u);
  EXPECT_EQ(index.folder_bytes(20), 0u);
  EXPECT_EQ(index.folder_bytes(30), GIB);
  EXPECT_EQ(index.folder_bytes(21), GIB);
  EXPECT_EQ(index.folder_bytes(5), root);
  EXPECT_EQ(record_path(index, 22), "C:\\y\\big\\blob");
}

TEST_F(JournalChangesTest, DeletingAFolderLeavesItsFilesOrphaned) {
  const uint64_t files = index.files, total = index.total_bytes;
  EXPECT_EQ(apply({JournalDelete{10}}), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"- C:\\a"});
  // The 140 bytes of a leave the root, so only x's GIB remains there. The files in a still have
  // live records, so the file count and the index total stay, and the two kinds of total differ
  // from here on.
  EXPECT_EQ(index.folder_bytes(5), GIB);
  EXPECT_FALSE(index.dir_bytes.contains(10));
  EXPECT_EQ(index.files, files);
  EXPECT_EQ(index.total_bytes, total);
  // The path is built upward until a parent is missing: b is still known and shows by name, and
  // the marker stands where a was.
  EXPECT_EQ(record_path(index, 12), "C:\\<orphan>\\b\\old.txt");
  EXPECT_EQ(record_path(index, 13), "C:\\<orphan>\\x.bin");
}

TEST_F(JournalChangesTest, SkippedOnlyBatchReportsNothing) {
  const std::vector<uint64_t> before = totals();
  // One skipped change of each kind: a delete and a modification of unknown Frns, and an upsert
  // that repeats the present state.
  EXPECT_EQ(apply({JournalDelete{404}, JournalModified{405, 1, 1}, JournalUpsert{12, 11, "old.txt", false, 40, 0}}), 0u);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(apply({}), 0u);
}

// The tables the views derive from an index are keyed on its generation: every
// batch that changed something renews it, a batch that changed nothing keeps it.
TEST_F(JournalChangesTest, AppliedChangesRenewTheGeneration) {
  renew_generation(index);
  const uint64_t built = index.generation;
  EXPECT_EQ(apply({JournalDelete{404}}), 0u);
  EXPECT_EQ(index.generation, built);
  uint64_t last = built;
  // Each batch holds one change that takes effect, and the three cover a modification, a deletion
  // and a creation.
  const std::vector<std::vector<JournalChange>> batches = {
      {JournalModified{13, 100, 777}}, {JournalDelete{13}}, {JournalUpsert{40, 5, "new", false, 1, 1}}};
  for (const auto& batch : batches) {
    EXPECT_EQ(apply(batch), 1u);
    EXPECT_GT(index.generation, last);
    last = index.generation;
  }
  VolumeIndex other = make_index("C:", drive());
  renew_generation(other);
  EXPECT_GT(other.generation, last) << "no two indexes of the process share a number";
}

TEST_F(JournalChangesTest, NewRecordsGetInsertionMarks) {
  excludes = {"c:\\y\\build", "c:/a/build"};
  // Folders come before what they contain, so o.obj and cache can take their marks from parents
  // made earlier in the same batch. Build matches the entry for y although the case differs.
  EXPECT_EQ(apply({JournalUpsert{70, 30, "Build", true, 0, 0}, JournalUpsert{71, 70, "o.obj", false, 1, 0},
                   JournalUpsert{72, 10, "build", true, 0, 0}, JournalUpsert{73, 5, "AppData", true, 0, 0},
                   JournalUpsert{74, 73, "cache", false, 0, 0}}),
            5u);
  EXPECT_TRUE(index.find(70)->excluded);
  EXPECT_TRUE(index.find(71)->excluded);
  EXPECT_FALSE(index.find(72)->excluded) << "an entry written with slashes does not mark a new folder";
  EXPECT_TRUE(index.find(73)->system);
  EXPECT_TRUE(index.find(74)->system);
  // Marked records are counted like others: 5 folders plus 3 new ones, 3 files plus 2.
  EXPECT_EQ(index.dirs, 8u);
  EXPECT_EQ(index.files, 5u);
}

TEST_F(JournalChangesTest, AddDirBytesClimbsAndClamps) {
  add_dir_bytes(index, 11, 5);
  EXPECT_EQ(index.folder_bytes(11), 45u);
  // The root held GIB + 140, and the 5 bytes added at b climb to it through a.
  EXPECT_EQ(index.folder_bytes(5), GIB + 145);
  // The most negative delta has no positive counterpart in 64 signed bits, so code that simply
  // negates it would overflow. Each folder on the way up has to stop at 0 by itself.
  add_dir_bytes(index, 11, INT64_MIN);
  EXPECT_EQ(index.folder_bytes(11), 0u);
  EXPECT_EQ(index.folder_bytes(10), 0u);
  EXPECT_EQ(index.folder_bytes(5), 0u);
  add_dir_bytes(index, 999, 0);
  EXPECT_TRUE(index.dir_bytes.contains(999)) << "an entry may be created with 0";
}

// A long random batch of creations, content changes, renames, moves and deletions
// (never of a folder that still holds live entries, never a move into itself)
// must leave counters, totals and paths exactly as a fresh build of the same
// live entries gives them.
TEST_F(JournalChangesTest, RandomBatchesMatchAFreshBuild) {
  // The model of what should exist after each change. An ordered map makes the candidate lists
  // come out in the same order on every run, so the fixed seed yields the same batch.
  std::map<Frn, testing::Entry> live;
  for (const testing::Entry& e : drive()) live[e.frn] = e;
  std::mt19937_64 rng(11);
  auto pick = [&](bool want_dir) -> std::optional<Frn> {
    std::vector<Frn> candidates;
    for (const auto& [frn, e] : live) {
      if (e.is_dir == want_dir) candidates.push_back(frn);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[rng() % candidates.size()];
  };
  auto folder_or_root = [&]() -> Frn { return rng() % 4 == 0 ? ROOT_FRN : pick(true).value_or(ROOT_FRN); };
  // Climbs from the folder to the root and also reports a folder as inside itself. The lookup of a
  // parent cannot fail, because a folder with children is never deleted below.
  auto inside = [&](Frn folder, Frn ancestor) {
    for (Frn f = folder; f != ROOT_FRN; f = live.at(f).parent) {
      if (f == ancestor) return true;
    }
    return false;
  };
  auto has_children = [&](Frn folder) {
    for (const auto& [frn, e] : live) {
      if (e.parent == folder) return true;
    }
    return false;
  };
  // Starts above the drive's own numbers and only counts up, so a deleted Frn never comes back in
  // this batch.
  Frn next_frn = 1000;
  std::vector<JournalChange> batch;
  for (int step = 0; step < 600; ++step) {
    const uint64_t kind = rng() % 7;
    if (kind == 0 || kind == 1) {
      const bool is_dir = kind == 1;
      testing::Entry e{next_frn++, folder_or_root(), "n" + std::to_string(rng() % 50), is_dir,
                       is_dir ? 0 : rng() % 100000};
      e.alloc_size = e.size;
      live[e.frn] = e;
      batch.push_back(JournalUpsert{e.frn, e.parent, e.name, e.is_dir, e.size, 1});
    } else if (kind == 2) {
      if (auto f = pick(false)) {
        // Adds between 1 and 100000 modulo 200000, so the size always differs from the old one.
        // With 150000 and an added 60000 it becomes 10000.
        live[*f].size = (live[*f].size + 1 + rng() % 100000) % 200000;
        live[*f].alloc_size = live[*f].size;  // a live change sets both
        batch.push_back(JournalModified{*f, live[*f].size, 2});
      }
    } else if (kind == 3 || kind == 4) {  // rename or move
      const bool folder = rng() % 2;
      if (auto f = pick(folder)) {
        testing::Entry& e = live[*f];
        const Frn to = kind == 3 ? e.parent : folder_or_root();
        // An upsert with the same parent and name would be skipped, and the count of applied
        // changes would fall short of the batch size.
        if (kind == 4 && to == e.parent) continue;
        // A move into the folder's own subtree would make a cycle, which no fresh build from a
        // tree could match.
        if (folder && to != ROOT_FRN && inside(to, *f)) continue;
        e.parent = to;
        if (kind == 3) e.name += "r";
        batch.push_back(JournalUpsert{e.frn, e.parent, e.name, e.is_dir, e.size, 3});
      }
    } else {
      const bool folder = kind == 6;
      if (auto f = pick(folder)) {
        // Deleting a folder that still holds something would leave orphans, whose bytes stay in
        // the index total but leave the folders above.
        if (folder && has_children(*f)) continue;
        live.erase(*f);
        batch.push_back(JournalDelete{*f});
      }
    }
  }
  EXPECT_EQ(apply(batch), batch.size()) << "every change in this batch changes something";

  std::vector<testing::Entry> entries;
  for (const auto& [frn, e] : live) entries.push_back(e);
  // Built from the final state alone, so it knows nothing of the order of changes or of the
  // records deleted on the way.
  const VolumeIndex fresh = make_index("C:", entries);
  EXPECT_EQ(index.files, fresh.files);
  EXPECT_EQ(index.dirs, fresh.dirs);
  EXPECT_EQ(index.total_bytes, fresh.total_bytes);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), fresh.folder_bytes(ROOT_FRN));
  for (const auto& [frn, e] : live) {
    if (e.is_dir) {
      EXPECT_EQ(index.folder_bytes(frn), fresh.folder_bytes(frn)) << "folder " << frn;
    }
    EXPECT_EQ(record_path(index, frn), record_path(fresh, frn));
  }
  // The index keeps deleted records in its list, so the live ones have to be counted; the lookup
  // table must hold these and no leftovers.
  uint64_t live_records = 0;
  for (const IndexRecord& r : index.records) live_records += !r.deleted;
  EXPECT_EQ(live_records, live.size());
  EXPECT_EQ(index.by_frn.size(), live.size());
}

// What parent_index and frns_owned must say, worked out from by_frn alone.
void expect_parent_links_current(const VolumeIndex& index, const std::string& label) {
  EXPECT_EQ(index.parent_index, parent_record_indexes(index)) << label;
  bool owned = true;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    // Looks up the masked number, as a parent link would. A live record is owned only if that
    // leads back to its own position, which fails for a number with bits above the mask.
    const uint32_t* self = index.by_frn.find(r.frn & FRN_MASK);
    if (!r.deleted && (r.frn == ROOT_FRN || !self || *self != i)) owned = false;
  }
  EXPECT_EQ(index.frns_owned, owned) << label;
}

TEST_F(JournalChangesTest, ParentIndexFollowsEveryBatch) {
  expect_parent_links_current(index, "built");
  EXPECT_TRUE(index.frns_owned);
  // The cases run one after another on the same index: the fourth brings back the folder that the
  // third deleted. The record with the oversized number comes last, since it would keep the flag
  // false for the cases after it.
  struct Case {
    const char* label;
    std::vector<JournalChange> batch;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"a folder renamed: its children follow its new record", {JournalUpsert{10, 5, "a2", true, 0, 1}}, true},
      {"a folder moved below another", {JournalUpsert{11, 20, "b", true, 0, 1}}, true},
      {"a folder deleted with its files still there", {JournalDelete{21}}, true},
      {"the deleted folder back: its orphans find it", {JournalUpsert{21, 20, "big", true, 0, 1}}, true},
      {"a folder and a file in it in one batch, then the folder renamed",
       {JournalUpsert{40, 5, "new", true, 0, 1}, JournalUpsert{41, 40, "f", false, 3, 1},
        JournalUpsert{40, 30, "new2", true, 0, 1}},
       true},
      {"a file below a folder that comes later in the batch",
       {JournalUpsert{51, 50, "early", false, 3, 1}, JournalUpsert{50, 5, "late", true, 0, 1}},
       true},
      {"a record whose number is above 48 bits", {JournalUpsert{(Frn{1} << 50) | 60, 5, "odd", false, 1, 1}}, false},
  };
  for (const Case& c : cases) {
    apply(c.batch);
    expect_parent_links_current(index, c.label);
    EXPECT_EQ(index.frns_owned, c.owned) << c.label;
  }
}

TEST_F(JournalChangesTest, ParentIndexFollowsRandomBatchesAndDeletions) {
  std::mt19937_64 rng(23);
  // Parents are drawn from this list without regard to kind, so a record may land below a file, a
  // deleted Frn or even itself. Only the links are compared here, not the totals or paths.
  std::vector<Frn> frns = {10, 11, 12, 13, 20, 21, 22, 30};
  for (int round = 0; round < 60; ++round) {
    std::vector<JournalChange> batch;
    for (int k = static_cast<int>(rng() % 6); k >= 0; --k) {
      const Frn frn = rng() % 5 == 0 ? Frn{100 + rng() % 40} : frns[rng() % frns.size()];
      const Frn parent = rng() % 4 == 0 ? ROOT_FRN : frns[rng() % frns.size()];
      if (rng() % 3 == 0) batch.push_back(JournalDelete{frn});
      else batch.push_back(JournalUpsert{frn, parent, "n" + std::to_string(rng() % 9), rng() % 2 == 0, rng() % 50, 1});
      // Numbers used once become candidates for later parents, including those just deleted, so
      // links to missing records and their return both occur.
      frns.push_back(frn);
    }
    apply(batch);
    expect_parent_links_current(index, "round " + std::to_string(round));
    if (round % 10 == 9) {  // a deletion from outside the journal, then the recount it is followed by
      // Changes the record and the lookup table directly, bypassing the journal code. The parent
      // links are stale until the recount has run, so the check has to come after it.
      IndexRecord& r = index.records[rng() % index.record_count()];
      if (!r.deleted) {
        r.deleted = 1;
        index.by_frn.erase(r.frn);
      }
      recount_index(index);
      expect_parent_links_current(index, "recount after round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// A file of two names (/d/a/first and /d/b/second, 4 KiB on disk) and a file of
// its own: each live change of the further name leaves the totals that a full
// recount of the changed index gives, and the file counted once.
TEST(JournalChangesOfHardLinks, FurtherNamesKeepCountingNothing) {
  // Both names share file number 9, and the 4096 bytes count at first, whose path sorts before
  // second. Folder a starts with 4096, b with 512 and the root with 4608.
  const auto linked_index = [] {
    ScanMap scan;
    scan[10] = ScanRecord{ROOT_FRN, "a", true, 0, 0, 1};
    scan[11] = ScanRecord{ROOT_FRN, "b", true, 0, 0, 1};
    scan[20] = ScanRecord{10, "first", false, 4000, 4096, 2, /*inode=*/9};
    scan[21] = ScanRecord{11, "second", false, 4000, 4096, 2, /*inode=*/9};
    scan[22] = ScanRecord{11, "own", false, 10, 512, 2};
    return build_volume_index("/d", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK);
  };
  const struct {
    const char* what;
    std::vector<JournalChange> changes;
  } cases[] = {
      {"grows", {JournalModified{21, 9000, 5}}},
      {"renamed", {JournalUpsert{21, 10, "moved", false, 4000, 5}}},
      {"renamed, then grows", {JournalUpsert{21, 11, "again", false, 4000, 5}, JournalModified{21, 70000, 6}}},
      {"deleted", {JournalDelete{21}}},
  };
  for (const auto& c : cases) {
    VolumeIndex index = linked_index();
    ASSERT_TRUE(index.find(21)->extra_link) << "/d/a/first sorts first";
    ASSERT_EQ(index.folder_bytes(ROOT_FRN), 4096u + 512u);
    apply_journal_changes(index, c.changes, nullptr);
    // The recount works on a copy, so the totals that the live changes left stay available for
    // comparison.
    VolumeIndex recounted = index;
    recount_index(recounted);
    EXPECT_EQ(index.total_bytes, recounted.total_bytes) << c.what;
    for (Frn f : {Frn{ROOT_FRN}, Frn{10}, Frn{11}}) {
      EXPECT_EQ(index.folder_bytes(f), recounted.folder_bytes(f)) << c.what << " folder " << f;
    }
    // The root keeps 4608 in each case: whether the further name grows to 70000 bytes, moves or
    // goes, the file's blocks stay counted at the first name.
    EXPECT_EQ(index.folder_bytes(ROOT_FRN), 4096u + 512u) << c.what;
  }
}

// Live changes that carry the on-disk size and the file number count as a
// scan of the same tree does: the build from the final entries is the oracle.
TEST(JournalChangesCountAsAScan, OnDiskSizesAndNamesOfOneFile) {
  const auto scan_of = [](std::vector<std::pair<Frn, ScanRecord>> entries) {
    ScanMap scan(entries.begin(), entries.end());
    return build_volume_index("/d", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK);
  };
  const ScanRecord folder_a{ROOT_FRN, "a", true, 0, 0, 1};
  const ScanRecord own{10, "own", false, 10, 4096, 2};
  // Changes are paired with the entries a scan would find afterwards. For the moved folder, the
  // root must hold own's 4096, the folder's 4096 and the inner file's 1024, 9216 in all, although
  // the moving upsert names no on-disk size. For the sparse file an on-disk size of 0 is a real
  // value and must not fall back to the 1,000,000 bytes of length.
  const struct {
    const char* what;
    std::vector<JournalChange> changes;
    std::vector<std::pair<Frn, ScanRecord>> after;
  } cases[] = {
      {"a new file takes its blocks",
       {JournalUpsert{30, 10, "new", false, 10, 7, 4096}},
       {{10, folder_a}, {22, own}, {30, ScanRecord{10, "new", false, 10, 4096, 7}}}},
      {"a written file takes its blocks",
       {JournalModified{22, 5000, 9, 8192}},
       {{10, folder_a}, {22, ScanRecord{10, "own", false, 5000, 8192, 9}}}},
      {"a sparse file counts what it holds",
       {JournalModified{22, 1'000'000, 9, 0}},
       {{10, folder_a}, {22, ScanRecord{10, "own", false, 1'000'000, 0, 9}}}},
      {"a second name of a file counts nothing",
       {JournalModified{22, 10, 2, 4096, 77}, JournalUpsert{31, ROOT_FRN, "link", false, 10, 2, 4096, 77}},
       {{10, folder_a},
        {22, ScanRecord{10, "own", false, 10, 4096, 2, 77}},
        {31, ScanRecord{ROOT_FRN, "link", false, 10, 4096, 2, 77}}}},
      {"the bytes stay when the counted name goes",
       {JournalModified{22, 10, 2, 4096, 77}, JournalUpsert{31, ROOT_FRN, "link", false, 10, 2, 4096, 77},
        JournalDelete{22}},
       {{10, folder_a}, {31, ScanRecord{ROOT_FRN, "link", false, 10, 4096, 2}}}},
      {"three names, two go",
       {JournalModified{22, 10, 2, 4096, 77}, JournalUpsert{31, ROOT_FRN, "link", false, 10, 2, 4096, 77},
        JournalUpsert{32, 10, "third", false, 10, 2, 4096, 77}, JournalDelete{22}, JournalDelete{32}},
       {{10, folder_a}, {31, ScanRecord{ROOT_FRN, "link", false, 10, 4096, 2}}}},
      // A folder's own blocks count as du counts them, wherever it goes.
      {"a new folder takes its own blocks",
       {JournalUpsert{40, 10, "sub", true, 0, 7, 4096}},
       {{10, folder_a}, {22, own}, {40, ScanRecord{10, "sub", true, 0, 4096, 7}}}},
      {"a folder's blocks grow with its names",
       {JournalModified{10, 0, 9, 8192, 0, /*folder_time=*/true}},
       {{10, ScanRecord{ROOT_FRN, "a", true, 0, 8192, 9}}, {22, own}}},
      {"a moved folder takes its blocks and what lies in it",
       {JournalUpsert{40, 10, "sub", true, 0, 7, 4096}, JournalUpsert{41, 40, "in", false, 10, 7, 1024},
        JournalUpsert{40, ROOT_FRN, "moved", true, 0, 8}},
       {{10, folder_a}, {22, own}, {40, ScanRecord{ROOT_FRN, "moved", true, 0, 4096, 8}},
        {41, ScanRecord{40, "in", false, 10, 1024, 7}}}},
      {"a folder read again with more blocks",
       {JournalUpsert{40, 10, "sub", true, 0, 7, 4096}, JournalUpsert{40, ROOT_FRN, "sub", true, 0, 8, 12288}},
       {{10, folder_a}, {22, own}, {40, ScanRecord{ROOT_FRN, "sub", true, 0, 12288, 8}}}},
      {"a deleted folder takes its blocks",
       {JournalUpsert{40, 10, "sub", true, 0, 7, 4096}, JournalDelete{40}},
       {{10, folder_a}, {22, own}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a new index, so no change of one case carries over to the next.
    VolumeIndex index = scan_of({{10, folder_a}, {22, own}});
    apply_journal_changes(index, c.changes, nullptr);
    const VolumeIndex fresh = scan_of(c.after);
    EXPECT_EQ(index.files, fresh.files) << c.what;
    EXPECT_EQ(index.dirs, fresh.dirs) << c.what;
    EXPECT_EQ(index.total_bytes, fresh.total_bytes) << c.what;
    EXPECT_EQ(index.folder_bytes(ROOT_FRN), fresh.folder_bytes(ROOT_FRN)) << c.what;
    for (const auto& [frn, want] : c.after) {
      if (want.is_dir) EXPECT_EQ(index.folder_bytes(frn), fresh.folder_bytes(frn)) << c.what << " folder " << frn;
    }
    for (const auto& [frn, want] : c.after) {
      const IndexRecord* r = index.find(frn);
      // Stops the test here, since the lines below read through the pointer.
      ASSERT_TRUE(r && !r->deleted) << c.what << " " << want.name;
      EXPECT_EQ(r->size, want.size) << c.what << " " << want.name;
      EXPECT_EQ(r->alloc_size, want.alloc_size) << c.what << " " << want.name;
      EXPECT_EQ(r->mtime_ms, want.mtime_ms) << c.what << " " << want.name;
    }
  }
}

// The same modification of a folder is skipped without the folder-time flag and applied with it.
// The second call also gives an on-disk size of 0, so the time changes while the folder's bytes
// remain 0.
TEST(JournalChangesCountAsAScan, AFolderTakesItsOwnTime) {
  ScanMap scan;
  scan[10] = ScanRecord{ROOT_FRN, "a", true, 0, 0, 1};
  VolumeIndex index = build_volume_index("/d", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK);
  EXPECT_EQ(apply_journal_changes(index, std::vector<JournalChange>{JournalModified{10, 0, 1234}}, nullptr), 0u)
      << "a journal's change of a folder names no time of it";
  EXPECT_EQ(apply_journal_changes(index, std::vector<JournalChange>{JournalModified{10, 0, 1234, 0, 0, true}}, nullptr),
            1u);
  EXPECT_EQ(index.find(10)->mtime_ms, 1234);
  EXPECT_EQ(index.folder_bytes(10), 0u);
}

}  // namespace
}  // namespace vorlisk
