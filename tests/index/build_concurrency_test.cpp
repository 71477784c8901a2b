// A build large enough to take the parallel path (chunks lower-cased, sorted and
// laid out on several threads), checked against plain single-threaded
// reference computations of the order, the counters, the folder totals and the
// marks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "index/excludes.h"
#include "index/parallel.h"
#include "index/marks.h"
#include "index/volume_index.h"
#include "text/text.h"

namespace vorlisk {
namespace {

const std::vector<std::string> MIXED_WORDS = {"Windows", "node_modules", "Data", "Ärger", "ärger",
                                              "IMG_20190811_", "img_20190811_", "readme.md", "x",
                                              "ΣΊΣΥΦΟΣ", "\xff\xfe", "Program Files", "a"};

ScanMap random_drive(size_t count, uint64_t seed, const std::vector<std::string>& words = MIXED_WORDS) {
  std::mt19937_64 rng(seed);
  ScanMap scan;
  std::vector<Frn> folders;
  for (size_t i = 0; i < count; ++i) {
    const Frn frn = 100 + i;
    ScanRecord r;
    r.is_dir = i < 50 || rng() % 8 == 0;
    if (folders.empty() || rng() % 50 == 0) {
      r.parent_frn = ROOT_FRN;
    } else if (rng() % 500 == 0) {
      r.parent_frn = 9'000'000 + rng() % 10;  // a parent without a record
    } else {
      r.parent_frn = folders[rng() % folders.size()];
    }
    r.name = words[rng() % words.size()];
    if (rng() % 2) r.name += std::to_string(rng() % 300);
    if (!r.is_dir && rng() % 10) {
      r.size = rng() % 5'000'000;
      r.alloc_size = r.size / 4096 * 4096;
    }
    if (r.is_dir) folders.push_back(frn);
    scan.emplace(frn, std::move(r));
  }
  return scan;
}

// The folder totals by a climb from every file: its folder and every further
// ancestor, ending at the root, at a parent without a record, or where the
// climb comes back to a folder it met.
std::unordered_map<Frn, uint64_t> climbed_totals(const ScanMap& scan) {
  std::unordered_map<Frn, uint64_t> totals;
  for (const auto& [frn, r] : scan) {
    if (r.is_dir || r.alloc_size == 0) continue;
    // Every folder up the chain once, at any depth: a cycle ends at its first repeat.
    std::set<Frn> met;
    for (Frn f = r.parent_frn; met.insert(f).second;) {
      totals[f] += r.alloc_size;
      auto up = scan.find(f);
      if (f == ROOT_FRN || up == scan.end()) break;
      f = up->second.parent_frn;
    }
  }
  return totals;
}

// Whether a record is system by its whole chain: its own name or that of any
// ancestor is on the skip list (for chains without a cycle).
bool system_by_chain(const ScanMap& scan, Frn frn) {
  bool system = false;
  for (Frn f = frn;;) {
    auto it = scan.find(f);
    if (it == scan.end()) break;
    system |= is_skipped_name(it->second.name, it->second.parent_frn == ROOT_FRN);
    f = it->second.parent_frn;
  }
  return system;
}

struct NameSetCase {
  const char* label;
  std::vector<std::string> words;
};

// Mixed names spread over many first bytes; names that all begin alike (one
// bucket holds the whole index) and differ only before, at or after the 8th
// and 16th byte, in case, or not at all.
const NameSetCase NAME_SETS[] = {
    {"mixed", MIXED_WORDS},
    {"one shared start",
     {"photo-2019-08-11", "photo-2019-08-1", "Photo-2019-08-11-", "photo-2019-08-11-a", "PHOTO-2019-08-11-A",
      "photo-2019-08-11-b", "photo-2019-08-11-ä", "photo-2019-08-11-Ä", "photo-20", "photo-2", "photo-2019-08-11\xff",
      "photo-2019-08-11-a1", "photo-2019-08-11-a10"}},
};

TEST(ParallelBuildTest, MatchesSingleThreadedReference) {
  for (const NameSetCase& names : NAME_SETS) {
    SCOPED_TRACE(names.label);
    const ScanMap scan = random_drive(80'000, 3, names.words);

    std::vector<std::pair<std::string, Frn>> order;
    for (const auto& [frn, r] : scan) order.emplace_back(to_lower_full(r.name), frn);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    const std::unordered_map<Frn, uint64_t> totals = climbed_totals(scan);
    uint64_t files = 0, dirs = 0, bytes = 0;
    for (const auto& [frn, r] : scan) {
      if (r.is_dir) {
        ++dirs;
        continue;
      }
      ++files;
      bytes += r.alloc_size;
    }

    VolumeIndex index = build_volume_index("C:", ScanMap(scan), Stopwatch(*real_clock()), METHOD_MFT);
    ASSERT_EQ(index.record_count(), order.size());
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      const IndexRecord& r = index.records[i];
      ASSERT_EQ(r.frn, order[i].second) << "position " << i;
      ASSERT_EQ(index.lower_name(i), order[i].first) << "position " << i;
      ASSERT_EQ(index.name(i), scan.at(r.frn).name) << "position " << i;
      ASSERT_EQ(*index.by_frn.find(r.frn), i);
      // System marks: the folder tree is shallow and acyclic.
      ASSERT_EQ(static_cast<bool>(r.system), system_by_chain(scan, r.frn)) << record_path(index, r.frn);
      ASSERT_EQ(index.record_flags[i], record_flags_of(r)) << record_path(index, r.frn);
    }
    EXPECT_EQ(index.files, files);
    EXPECT_EQ(index.dirs, dirs);
    EXPECT_EQ(index.total_bytes, bytes);
    EXPECT_EQ(index.dir_bytes.size(), totals.size());
    for (const auto& [frn, total] : totals) EXPECT_EQ(index.folder_bytes(frn), total) << frn;
  }
}

// Excluded marks on the parallel path: a folder of the exclude list and the
// subtree below it, and nothing else.
TEST(ParallelBuildTest, ExcludedFolderAndEverythingBelowIsMarked) {
  ScanMap scan = random_drive(70'000, 5);
  const Frn projects = 8'000'000;
  scan[projects] = ScanRecord{ROOT_FRN, "Projects", true, 0, 0, 0};
  for (Frn i = 1; i <= 2000; ++i) {
    const Frn parent = i < 20 ? projects : projects + 1 + (i % 19);
    scan[projects + i] = ScanRecord{parent, "p" + std::to_string(i), i < 20, 10, 10, 0};
  }
  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()), METHOD_MFT,
                                         [] { return std::vector<std::string>{"c:\\projects"}; });
  size_t marked = 0;
  for (const IndexRecord& r : index.records) {
    const bool expected = r.frn >= projects && r.frn <= projects + 2000;
    EXPECT_EQ(static_cast<bool>(r.excluded), expected) << record_path(index, r.frn);
    marked += r.excluded;
  }
  EXPECT_EQ(marked, 2001u);
}

// A large index in which one chain runs deeper than any ordinary path, or two
// folders are each other's parent, or neither: the totals are those of the
// whole climb in each case (a cycle credits each of its folders once), and the
// marks of the ordinary part of the tree those of its whole chain.
TEST(ParallelBuildTest, DeepChainsAndCyclesKeepTheWholeTotals) {
  enum class Extra { none, deep_chain, cycle };
  for (Extra extra : {Extra::none, Extra::deep_chain, Extra::cycle}) {
    SCOPED_TRACE(static_cast<int>(extra));
    ScanMap scan = random_drive(70'000, 11);
    const Frn special = 7'000'000;
    if (extra == Extra::deep_chain) {
      // 200 nested folders below a skipped one, a file of 4 KiB in each (whose
      // marks past the bound depend on the order of the walks: not checked).
      for (Frn d = 0; d < 200; ++d) {
        const Frn folder = special + 2 * d;
        scan[folder] = ScanRecord{d == 0 ? ROOT_FRN : folder - 2, d == 0 ? "node_modules" : "d", true, 0, 0, 0};
        scan[folder + 1] = ScanRecord{folder, "f", false, 4096, 4096, 0};
      }
    } else if (extra == Extra::cycle) {
      scan[special] = ScanRecord{special + 1, "loop-a", true, 0, 0, 0};
      scan[special + 1] = ScanRecord{special, "loop-b", true, 0, 0, 0};
      scan[special + 2] = ScanRecord{special, "in-loop", false, 8192, 8192, 0};
    }
    const std::unordered_map<Frn, uint64_t> totals = climbed_totals(scan);
    VolumeIndex index = build_volume_index("C:", ScanMap(scan), Stopwatch(*real_clock()), METHOD_MFT);
    EXPECT_EQ(index.dir_bytes.size(), totals.size());
    for (const auto& [frn, total] : totals) EXPECT_EQ(index.folder_bytes(frn), total) << frn;
    ASSERT_EQ(index.record_flags.size(), index.records.size());
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      const IndexRecord& r = index.records[i];
      // The flags column follows the rows, also where the walks past the bound decided.
      ASSERT_EQ(index.record_flags[i], record_flags_of(r)) << record_path(index, r.frn);
      if (r.frn >= special) continue;
      ASSERT_EQ(static_cast<bool>(r.system), system_by_chain(scan, r.frn)) << record_path(index, r.frn);
    }
  }
}

// The folder totals are summed one level of depth after another on one set of
// threads: every task of a round must see what the tasks of the rounds before
// it wrote (plain writes, so ThreadSanitizer sees a missing wait as a race),
// and every task runs once. Empty rounds and rounds narrower than the threads
// are among them.
TEST(ParallelBuildTest, RoundsOfTasksRunInTurn) {
  const std::vector<size_t> rounds = {3, 0, 40, 1, 0, 17, 64, 2};
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::vector<size_t>> written(rounds.size());
    for (size_t r = 0; r < rounds.size(); ++r) written[r].assign(rounds[r], 0);
    std::atomic<size_t> unfinished_before{0};
    index_detail::parallel_rounds(rounds, /*parallel=*/true, [&](size_t round, size_t task) {
      for (size_t r = 0; r < round; ++r) {
        for (size_t value : written[r]) unfinished_before += value == r + 1 ? 0 : 1;
      }
      written[round][task] += round + 1;
    });
    EXPECT_EQ(unfinished_before.load(), 0U);
    for (size_t r = 0; r < rounds.size(); ++r) {
      for (size_t value : written[r]) ASSERT_EQ(value, r + 1) << "round " << r;
    }
  }
}

// The thread ids of this process.
std::set<long> process_threads() {
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
  }
  closedir(dir);
  return ids;
}

// A phase runs on the program's long-lived pool: the thread that helps the
// caller was there before the phase began (a thread started per phase would
// be new, and on a busy machine would first wait for a processor).
TEST(ParallelBuildTest, PhasesRunOnThreadsThatWereThereBefore) {
  if (index_detail::parallel_thread_count() < 2) GTEST_SKIP() << "one processor: phases run on the caller alone";
  const auto help_once = [](std::set<long>* seen_before) {
    std::mutex lock;
    std::condition_variable helped;
    long helper = 0;
    const long caller = syscall(SYS_gettid);
    // Task 0 waits until a thread other than the one that took it runs a task
    // (bounded only to turn a hang into a failure).
    index_detail::parallel_tasks(2, /*parallel=*/true, [&](size_t) {
      const long self = syscall(SYS_gettid);
      std::unique_lock held(lock);
      if (helper == 0 && self != caller) {
        helper = self;
        helped.notify_all();
        return;
      }
      helped.wait_for(held, std::chrono::minutes(2), [&] { return helper != 0; });
    });
    ASSERT_NE(helper, 0) << "no second thread took a task";
    if (seen_before) {
      EXPECT_TRUE(seen_before->contains(helper)) << "thread " << helper << " was started for the phase";
    }
  };
  help_once(nullptr);  // the first phase of the process may start the pool
  for (int phase = 0; phase < 3; ++phase) {
    std::set<long> before = process_threads();
    help_once(&before);
  }
}

}  // namespace
}  // namespace vorlisk
