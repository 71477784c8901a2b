// Duplicate grouping on hand-made indexes (names, sizes, filters, labels, the
// reclaimable rule, the caps, a forced hash collision) and on two real folders
// walked from disk that hold cp copies of each other.
#include "content/duplicates.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "support/child_process.h"
#include "support/index_builder.h"
#include "support/temp_dir.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

using namespace vorlisk::testing;
namespace fs = std::filesystem;

// The sources get the ids 1, 2, ... in argument order, so in a call with two indexes `vol` 2 is
// the second one. The sources hold plain pointers, so the indexes have to outlive the call.
DuplicateReport group(std::vector<const VolumeIndex*> indexes, DuplicateOptions options = {}) {
  std::vector<DuplicateSource> sources;
  for (size_t i = 0; i < indexes.size(); ++i) sources.push_back({static_cast<uint32_t>(i + 1), indexes[i]});
  return find_duplicate_groups(sources, options);
}

// Keeps the order of `g.files`, so a comparison with a vector checks the order of the copies as
// well as their paths.
std::vector<std::string> paths_of(const DuplicateGroup& g) {
  std::vector<std::string> out;
  for (const auto& f : g.files) out.push_back(f.path);
  return out;
}

// Same size alone (a.txt and b.txt, or other.pdf beside Report.PDF) and a name that merely starts
// alike (report.pdf.bak) must not make a group. One pair agrees in both size and lower-cased name,
// and its copies lie on different volumes.
TEST(Duplicates, SameSizeAndLowerCasedNameAcrossLocations) {
  VolumeIndex c = make_index("C:", {dir(100, 5, "Docs"), file(101, 100, "Report.PDF", 4096), file(102, 5, "a.txt", 7),
                                    file(103, 5, "b.txt", 7), file(104, 5, "other.pdf", 4096)});
  VolumeIndex d = make_index("D:", {file(100, 5, "report.pdf", 4096), file(101, 5, "report.pdf.bak", 4096)});
  auto report = group({&c, &d});
  // Four files on C: and two on D:. The folder Docs is not counted.
  EXPECT_EQ(report.scanned, 6u);
  ASSERT_EQ(report.groups.size(), 1u);
  const DuplicateGroup& g = report.groups[0];
  EXPECT_EQ(g.name, "Report.PDF");  // the copy met first
  EXPECT_EQ(g.count, 2u);
  EXPECT_EQ(g.reclaimable, 4096u);
  EXPECT_EQ(paths_of(g), (std::vector<std::string>{"C:\\Docs\\Report.PDF", "D:\\report.pdf"}));
  EXPECT_EQ(g.files[1].vol, 2u);
  // On C: the number 100 belongs to the folder Docs, so a record number identifies a file only
  // together with `vol`.
  EXPECT_EQ(g.files[1].frn, 100u);
  EXPECT_EQ(report.total_groups, 1u);
}

TEST(Duplicates, CollidingHashesNeverJoinDifferentNames) {
  VolumeIndex c = make_index("C:", {file(100, 5, "alpha.txt", 10), file(101, 5, "beta.txt", 10),
                                    dir(102, 5, "x"), file(103, 102, "ALPHA.txt", 10), file(104, 102, "gamma.txt", 10)});
  // With a constant hash the four files of 10 bytes share one size and one key, so nothing but a
  // comparison of the names themselves can keep beta.txt and gamma.txt out of the alpha.txt group.
  DuplicateOptions colliding;
  colliding.name_hash = [](std::string_view) -> uint64_t { return 42; };
  auto report = group({&c}, colliding);
  ASSERT_EQ(report.groups.size(), 1u);
  auto paths = paths_of(report.groups[0]);
  // Compared as a set because the order of the two copies is not what this test is about.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"C:\\alpha.txt", "C:\\x\\ALPHA.txt"}));
  EXPECT_EQ(report.total_groups, 1u);
}

TEST(Duplicates, WhatTakesPart) {
  // Each name occurs twice with the same size, so each pair would be a group if nothing ruled a
  // copy out: "e" is empty, one "sub" is a folder, and the copies of the other three names in x
  // are flagged below.
  VolumeIndex c = make_index("C:", {file(100, 5, "e", 0), file(101, 5, "sub", 0), dir(102, 5, "sub"),
                                    dir(103, 5, "x"), file(104, 103, "e", 0),
                                    file(105, 5, "gone", 5), file(106, 103, "gone", 5),
                                    file(107, 5, "ex", 5), file(108, 103, "ex", 5),
                                    file(109, 5, "sys", 5), file(110, 103, "sys", 5)});
  // The flags are set on the finished index. Each takes away the copy in x, which leaves a single
  // "gone", "ex" and "sys" at the root and so no pair.
  record_by_frn(c, 106).deleted = 1;
  record_by_frn(c, 108).excluded = 1;
  record_by_frn(c, 110).system = 1;
  DuplicateOptions zero;
  zero.min_bytes = 0;  // empty files still never take part
  auto report = group({&c}, zero);
  EXPECT_EQ(report.scanned, 3u);  // gone, ex, sys at the root; nothing else
  EXPECT_TRUE(report.groups.empty());
  // Letting system files in brings back record 110, so "sys" has two copies again, while "gone"
  // and "ex" stay single. This also needs the default `min_bytes` to be no more than 5.
  DuplicateOptions system;
  system.include_system = true;
  auto with_system = group({&c}, system);
  ASSERT_EQ(with_system.groups.size(), 1u);
  EXPECT_EQ(with_system.groups[0].name, "sys");
  DuplicateOptions large;
  // The largest files here have 5 bytes, one below the limit. The count of 0 shows that files
  // under `min_bytes` are left out before they are counted as scanned.
  large.min_bytes = 6;
  large.include_system = true;
  EXPECT_EQ(group({&c}, large).scanned, 0u);
}

TEST(Duplicates, ManagedLabels) {
  // Components match whole and without regard to case, so "steamapps_old" and "gog galaxyx" give
  // nothing. The component after steamapps\common becomes the game's name only if a separator
  // follows it: "common\readme.txt" stays plain "Steam". The bytes C2 B7 are a middle dot in
  // UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\Games\\SteamLibrary\\steamapps\\common\\Portal\\bin\\game.dll", "Steam \xC2\xB7 Portal"},
      {"D:\\SteamLibrary\\SteamApps\\common\\readme.txt", "Steam"},
      {"D:\\SteamLibrary\\steamapps\\common\\Portal", "Steam"},
      {"C:\\Program Files\\WindowsApps\\Pkg\\app.exe", "Microsoft Store"},
      {"C:\\GOG Galaxy\\Games\\x.exe", "GOG Galaxy"},
      {"C:\\Program Files\\Epic Games\\Fortnite\\a.pak", "Epic Games"},
      {"C:\\Users\\me\\steamapps_old\\x.bin", nullptr},
      {"C:\\epic games\\steamapps\\x", "Epic Games"},  // the first matching component decides
      {"/home/me/.local/share/Steam/steamapps/common/Celeste/Content/a.xnb", "Steam \xC2\xB7 Celeste"},
      {"C:\\steamapps\\common\\Game\\", "Steam \xC2\xB7 Game"},  // the empty component after a separator counts
      {"C:/Games/SteamApps/common/Celeste/a", "Steam \xC2\xB7 Celeste"},  // a Windows root splits at "/" too
      {"C:\\steamapps\\other\\Game\\a", "Steam"},
      {"C:\\steamapps", "Steam"},
      {"C:\\games\\gog galaxyx\\epic gameS", "Epic Games"},
  };
  // A null label in the table means that the path must get no label at all.
  for (const auto& [path, label] : cases) {
    auto got = managed_app_label(path);
    if (label) {
      EXPECT_EQ(got, std::optional<std::string>(label)) << path;
    } else {
      EXPECT_FALSE(got) << path;
    }
  }
}

TEST(Duplicates, ReclaimableRule) {
  VolumeIndex plain = make_index("C:", {dir(100, 5, "a"), dir(101, 5, "b"), file(102, 5, "f", 10),
                                        file(103, 100, "f", 10), file(104, 101, "f", 10)});
  // Three copies of 10 bytes with no managed one among them: one has to stay, so 2 * 10 = 20.
  EXPECT_EQ(group({&plain}).groups.at(0).reclaimable, 20u);
  VolumeIndex steam = make_index("C:", {dir(100, 5, "steamapps"), dir(101, 5, "b"), file(102, 5, "f", 10),
                                        file(103, 100, "f", 10), file(104, 101, "f", 10)});
  auto s = group({&steam});
  EXPECT_EQ(s.groups.at(0).reclaimable, 20u);  // the managed copy is kept, both others go
  // Only the copy directly in steamapps carries the label. The figures of this test fit size times
  // the smaller of two numbers: the copies without a label, and the count less one. Here that is
  // min(2, 2) * 10 = 20.
  EXPECT_EQ(std::count_if(s.groups[0].files.begin(), s.groups[0].files.end(),
                          [](const DuplicateFile& f) { return f.managed == std::optional<std::string>("Steam"); }),
            1);
  // The three copies lie at different depths below WindowsApps, so each one is managed, whichever
  // folder holds it.
  VolumeIndex store = make_index("C:", {dir(100, 5, "WindowsApps"), dir(101, 100, "p"), dir(102, 100, "q"),
                                        file(103, 100, "f", 10), file(104, 101, "f", 10), file(105, 102, "f", 10)});
  // No copy is without a label, so nothing counts as reclaimable although there are three of them:
  // min(0, 2) * 10 = 0.
  EXPECT_EQ(group({&store}).groups.at(0).reclaimable, 0u);
}

TEST(Duplicates, CapsOnFilesAndGroups) {
  std::vector<Entry> many;
  for (Frn i = 0; i < 150; ++i) {
    // One folder and one 3-byte file per round, added in turn, so the first 300 entries are a
    // complete index of their own with a single group of 150 copies. The test relies on that
    // further down.
    many.push_back(dir(1000 + i, 5, "d" + std::to_string(i)));
    many.push_back(file(2000 + i, 1000 + i, "same.bin", 3));
  }
  // 2500 pairs named g0 to g2499, with sizes from 100 to 2599, split between the first two
  // folders. Each has its own size and so frees a different amount. The record numbers start at
  // 10000 and 20000 to stay clear of those used above.
  for (Frn g = 0; g < 2500; ++g) {
    many.push_back(file(10000 + g, 1000, "g" + std::to_string(g), 100 + g));
    many.push_back(file(20000 + g, 1001, "g" + std::to_string(g), 100 + g));
  }
  VolumeIndex c = make_index("C:", many);
  auto report = group({&c});
  // The 2500 pairs and the group of same.bin. The totals are taken over the groups found, not over
  // those left after the cut.
  EXPECT_EQ(report.total_groups, 2501u);
  ASSERT_EQ(report.groups.size(), DUPLICATE_MAX_GROUPS);
  for (size_t i = 1; i < report.groups.size(); ++i)
    EXPECT_GE(report.groups[i - 1].reclaimable, report.groups[i].reclaimable);
  // The last pair, g2499, has 100 + 2499 = 2599 bytes and frees one copy of that size, the most of
  // any group.
  EXPECT_EQ(report.groups[0].size, 2599u);
  // A pair frees one copy, so its size is added once; same.bin frees 149 copies of 3 bytes.
  // Together that is 447 + 3,373,750 = 3,374,197.
  uint64_t total = 149 * 3;
  for (uint64_t g = 0; g < 2500; ++g) total += 100 + g;
  EXPECT_EQ(report.total_reclaimable, total);
  // The 150-copy group (447 bytes) ranks among the smallest and is cut; alone it lists 100.
  VolumeIndex only = make_index("C:", std::vector<Entry>(many.begin(), many.begin() + 300));
  auto big = group({&only});
  ASSERT_EQ(big.groups.size(), 1u);
  // The cap shortens the list of files only. The count and the reclaimable bytes still speak for
  // 150 copies.
  EXPECT_EQ(big.groups[0].count, 150u);
  EXPECT_EQ(big.groups[0].files.size(), DUPLICATE_MAX_FILES);
  EXPECT_EQ(big.groups[0].reclaimable, 149u * 3);
}

// Groups that free as much keep the order they were found in: size first,
// then (one key for every name here) the first copy's place in the records.
TEST(Duplicates, EqualReclaimableKeepTheOrderFound) {
  // Four groups free 30 bytes each: z and a as 1 * 30, b as 3 * 10 and c as 2 * 15. The fifth,
  // big, frees 100 and must come first whatever its place in the records.
  VolumeIndex c = make_index("C:", {dir(100, 5, "x"), dir(101, 5, "y"), dir(102, 5, "w"),
                                    file(110, 5, "z", 30), file(111, 100, "z", 30),
                                    file(112, 5, "a", 30), file(113, 100, "a", 30),
                                    file(114, 5, "b", 10), file(115, 100, "b", 10), file(116, 101, "b", 10), file(117, 102, "b", 10),
                                    file(118, 5, "big", 100), file(119, 100, "big", 100),
                                    file(120, 5, "c", 15), file(121, 100, "c", 15), file(122, 101, "c", 15)});
  // With one key for all names the hash cannot order groups of equal size, which leaves the first
  // copy's record to decide between z and a.
  DuplicateOptions one_key;
  one_key.name_hash = [](std::string_view) -> uint64_t { return 7; };
  std::vector<std::string> names;
  for (const DuplicateGroup& g : group({&c}, one_key).groups) names.push_back(g.name + "=" + std::to_string(g.reclaimable));
  // The index lays its records out in an order of its own.
  auto first_record = [&](std::initializer_list<Frn> copies) {
    uint32_t first = UINT32_MAX;
    for (Frn f : copies) first = std::min(first, *c.by_frn.find(f));
    return first;
  };
  const bool z_first = first_record({110, 111}) < first_record({112, 113});
  // After big come sizes 10, 15 and 30, so b and c have fixed places. The two groups of size 30
  // follow in whichever order their first records have.
  EXPECT_EQ(names, (std::vector<std::string>{"big=100", "b=30", "c=30", z_first ? "z=30" : "a=30",
                                             z_first ? "a=30" : "z=30"}));
}

// Copies whose folders' chains are not plain: a parent that has no record, a
// cycle of parent links, a chain deeper than any path walk keeps, and folders
// that share their upper folders. Each copy's path is the one record_path gives.
TEST(Duplicates, PathsOfCopiesBelowUnusualChains) {
  std::vector<Entry> entries = {file(100, 5, "f", 10),
                                file(101, 999, "f", 10),                                        // no parent record
                                dir(102, 103, "a"), dir(103, 102, "b"), file(104, 102, "f", 10),  // a cycle
                                dir(105, 5, "top"), dir(106, 105, "one"), dir(107, 105, "two"),
                                file(108, 106, "f", 10), file(109, 107, "f", 10)};
  Frn deep = 5;
  // Each folder becomes the parent of the next, which makes a chain 20 levels longer than the
  // limit. The numbers count up from 1000 and must stay below 2000, where the file at the bottom
  // begins.
  for (Frn level = 0; level < MAX_PATH_COMPONENTS + 20; ++level) {
    entries.push_back(dir(1000 + level, deep, "d" + std::to_string(level)));
    deep = 1000 + level;
  }
  entries.push_back(file(2000, deep, "f", 10));
  // A second copy one folder further down, so that two copies have the overlong chain in common.
  entries.push_back(dir(2001, deep, "below"));
  entries.push_back(file(2002, 2001, "f", 10));
  VolumeIndex c = make_index("C:", entries);
  auto report = group({&c});
  ASSERT_EQ(report.groups.size(), 1u);
  // Records 100, 101, 104, 108, 109, 2000 and 2002. A copy with a broken or cyclic chain is still
  // listed, not dropped.
  ASSERT_EQ(report.groups[0].files.size(), 7u);
  // `record_path` is the yardstick instead of written-out paths, so the test demands that both
  // ways of building a path agree, also where the chain is cut short or runs in a circle.
  for (const DuplicateFile& f : report.groups[0].files) EXPECT_EQ(f.path, record_path(c, f.frn)) << "frn " << f.frn;
}

TEST(Duplicates, ReplyJson) {
  DuplicateReport report;
  // The numbers are made up and do not fit the three files added below. They must appear in the
  // reply as they stand, which shows that the writer does not work them out again.
  DuplicateGroup g{"a\"b", 2, 2, 2, {}};
  g.files.push_back(DuplicateFile{1, 101, "C:\\a\"b", 5000, std::nullopt, std::nullopt});
  // Covers a time before 1970, a label, and an identity, which is written as one string,
  // "2049:77", and not as two numbers.
  g.files.push_back(DuplicateFile{2, 102, "/srv/steamapps/A\"B", -7, "Steam", FileIdentity{2049, 77}});
  // No initialiser here sets a trash flag. The reply says true for this file alone, since its path
  // lies in a Trash folder.
  g.files.push_back(DuplicateFile{2, 103, "/home/u/.local/share/Trash/files/a", 9, std::nullopt, std::nullopt});
  report.groups.push_back(g);
  report.total_groups = 1;
  report.total_reclaimable = 2;
  report.scanned = 2;
  report.elapsed_ms = 1.5;
  EXPECT_EQ(duplicate_report_json(report),
            "{\"groups\":[{\"name\":\"a\\\"b\",\"size\":2,\"count\":2,\"reclaimable\":2,\"files\":["
            "{\"vol\":1,\"frn\":101,\"path\":\"C:\\\\a\\\"b\",\"mtime_ms\":5000,\"managed\":null,\"identity\":null,\"trash\":false},"
            "{\"vol\":2,\"frn\":102,\"path\":\"/srv/steamapps/A\\\"B\",\"mtime_ms\":-7,\"managed\":\"Steam\","
            "\"identity\":\"2049:77\",\"trash\":false},"
            "{\"vol\":2,\"frn\":103,\"path\":\"/home/u/.local/share/Trash/files/a\",\"mtime_ms\":9,\"managed\":null,"
            "\"identity\":null,\"trash\":true}]}],"
            "\"total_groups\":1,\"total_reclaimable\":2,\"scanned\":2,\"elapsed_ms\":1.5}");
  // An empty report still has each of its fields, and the time keeps its decimal point as 0.0.
  EXPECT_EQ(duplicate_report_json({}),
            "{\"groups\":[],\"total_groups\":0,\"total_reclaimable\":0,\"scanned\":0,\"elapsed_ms\":0.0}");
}

// Indexes large enough to be split among threads (chunks, buckets, stretches of
// buckets) against grouping done by hand: the same groups in the order of
// (size, name hash, first copy), each with its copies in record order.
TEST(Duplicates, SplitWorkGivesTheGroupsOfOnePass) {
  std::vector<Entry> c_entries, d_entries;
  // The first 20 folders hang from the root and the other 380 are spread among them, so many
  // copies share an upper folder.
  for (Frn f = 0; f < 400; ++f) c_entries.push_back(dir(100 + f, f < 20 ? 5 : 100 + f % 20, "d" + std::to_string(f)));
  for (Frn f = 0; f < 150'000; ++f) {
    // The number in the name repeats every 900 files and also settles the case on C:: f = 0 gives
    // note0.txt, f = 1 gives Note719.txt. D: writes "note" throughout, so joining copies from both
    // volumes depends on the lower-cased names. Sizes run from 1 to 40, so no file drops out as
    // empty.
    const std::string name = (f % 3 ? "Note" : "note") + std::to_string(f * 7919 % 900) + ".txt";
    c_entries.push_back(file(1000 + f, 100 + f * 31 % 400, name, 1 + f * 104729 % 40));
  }
  // Name and size repeat together every 1000 files, the least common multiple of 500 and 40, which
  // gives 70 copies of each pair on D:.
  for (Frn f = 0; f < 70'000; ++f) d_entries.push_back(file(100 + f, 5, "note" + std::to_string(f % 500) + ".txt", 1 + f % 40));
  VolumeIndex c = make_index("C:", c_entries);
  VolumeIndex d = make_index("D:", d_entries);
  for (uint32_t i = 0; i < c.record_count(); i += 97) c.records[i].system = 1;

  struct Copy {
    uint32_t source, record;
  };
  // Same order as `sources`, so position s here belongs to the volume id s + 1 there.
  const VolumeIndex* indexes[] = {&c, &d};
  std::vector<DuplicateSource> sources = {{1, &c}, {2, &d}};
  // The real hash, and one that gives many different names one key, so that
  // groups of equal keys (ordered by their first copies) fall in every bucket.
  const std::pair<const char*, uint64_t (*)(std::string_view)> hashes[] = {
      {"fnv1a64", fnv1a64},
      {"six bits", [](std::string_view name) -> uint64_t { return fnv1a64(name) & 63; }},
  };
  for (const auto& [hash_name, hash] : hashes) {
    SCOPED_TRACE(hash_name);
    // The lower-cased name is part of the key, so names with equal hashes stay apart here too.
    // Records are visited by source and then by position, which makes `copies[0]` the first copy
    // of its group.
    std::map<std::tuple<uint64_t, uint64_t, std::string>, std::vector<Copy>> by_key;
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t r = 0; r < indexes[s]->record_count(); ++r) {
        const IndexRecord& rec = indexes[s]->records[r];
        if (rec.is_dir || rec.system) continue;
        const std::string lower(indexes[s]->lower_name(r));
        by_key[{rec.size, hash(lower), lower}].push_back({s, r});
      }
    }
    // The sort key has the first copy where the map has the name. With the six-bit hash many names
    // share a key, and the map would put those groups in order of name instead of in the order
    // they are met.
    std::vector<std::pair<std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>, std::vector<Copy>>> expected;
    for (auto& [key, copies] : by_key) {
      if (copies.size() < 2) continue;
      expected.push_back({{std::get<0>(key), std::get<1>(key), copies[0].source, copies[0].record}, copies});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    DuplicateOptions options;
    options.name_hash = hash;
    // Called directly and not through `group`, because `find_duplicate_groups` hands back its
    // groups ranked by reclaimable bytes, while the order checked here is the one before that.
    const DuplicateReport report = collect_duplicate_groups(sources, options);
    // This has to stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(report.groups.size(), expected.size());
    EXPECT_EQ(report.total_groups, expected.size());
    uint64_t reclaimable = 0;
    for (size_t g = 0; g < expected.size(); ++g) {
      const DuplicateGroup& got = report.groups[g];
      const std::vector<Copy>& copies = expected[g].second;
      ASSERT_EQ(got.count, copies.size()) << "group " << g;
      EXPECT_EQ(got.size, std::get<0>(expected[g].first)) << "group " << g;
      EXPECT_EQ(got.reclaimable, got.size * (copies.size() - 1)) << "group " << g;
      reclaimable += got.reclaimable;
      // Runs over the files listed, which may be fewer than `count`; those present must be the
      // first copies in record order.
      for (size_t k = 0; k < got.files.size(); ++k) {
        const VolumeIndex& index = *indexes[copies[k].source];
        EXPECT_EQ(got.files[k].vol, copies[k].source + 1) << "group " << g << " copy " << k;
        EXPECT_EQ(got.files[k].frn, index.records[copies[k].record].frn) << "group " << g << " copy " << k;
        EXPECT_EQ(got.files[k].path, record_path(index, index.records[copies[k].record].frn)) << "group " << g;
      }
    }
    EXPECT_EQ(report.total_reclaimable, reclaimable);
  }
}

TEST(Duplicates, CopiesMadeWithCpAcrossTwoWalkedFolders) {
  // The process id keeps test runs at the same time out of each other's folders. What an earlier
  // run with the same id left behind is removed first.
  fs::path base = fs::temp_directory_path() / ("vorlisk-dups-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "one" / "photos");
  fs::create_directories(base / "two" / "backup");
  std::ofstream(base / "one" / "photos" / "Beach.JPG") << std::string(3000, 'b');
  std::ofstream(base / "one" / "notes.txt") << "unique notes";
  std::ofstream(base / "one" / "empty.log") << "";
  std::ofstream(base / "two" / "other.txt") << "different text";
  // The copy of the photo differs from its source in the case of its name, so the pair is found
  // only by the lower-cased name. The empty log is copied under its own name and must still not
  // form a group.
  std::string cmd = "cp -p '" + (base / "one" / "photos" / "Beach.JPG").string() + "' '" +
                    (base / "two" / "backup" / "beach.jpg").string() + "' && cp '" + (base / "one" / "empty.log").string() +
                    "' '" + (base / "two" / "empty.log").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  std::vector<VolumeIndex> indexes;
  for (const char* name : {"one", "two"}) {
    ScanProgress progress;
    std::string root = (base / name).string();
    auto scan = walk_tree(root, progress, *real_platform());
    ASSERT_TRUE(scan.ok()) << scan.error();
    indexes.push_back(build_volume_index(root, std::move(*scan), Stopwatch(*real_clock()), METHOD_WALK));
  }
  // Pointers into the vector are taken only now that both indexes are in it, since `push_back` may
  // move the elements.
  auto report = group({&indexes[0], &indexes[1]});
  ASSERT_EQ(report.groups.size(), 1u);
  EXPECT_EQ(report.groups[0].name, "Beach.JPG");
  EXPECT_EQ(paths_of(report.groups[0]), (std::vector<std::string>{(base / "one" / "photos" / "Beach.JPG").string(),
                                                                  (base / "two" / "backup" / "beach.jpg").string()}));
  EXPECT_EQ(report.groups[0].reclaimable, 3000u);
  EXPECT_EQ(report.scanned, 4u);  // the empty logs never take part
  fs::remove_all(base);
}

// One folder scanned at two paths: "loc2/m" is a bind mount of "loc1/F" (in a
// mount namespace of the test's own child), indexed as a location of its own
// since a scan of "loc2" stops at it; "loc3" holds a real copy. The two
// paths of one file are one file: the group counts two, and the copies say
// which file they are, so the page can keep one path without ticking the other.
TEST(Duplicates, OneFolderAtTwoPathsThroughABindMountIsOneFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  TempDir tmp;
  const fs::path base = tmp.path();
  // loc2/m must exist to serve as the mount point. Once the mount is in place its own folder y is
  // hidden behind the one from loc1/F.
  for (const char* d : {"loc1/F/y", "loc2/m/y", "loc3"}) fs::create_directories(base / d);
  std::ofstream(base / "loc1" / "F" / "y" / "same.bin") << std::string(4096, 's');
  fs::copy_file(base / "loc1" / "F" / "y" / "same.bin", base / "loc3" / "same.bin");
  // What the child found, as an exit code: 0 when all held, else the first check that failed.
  const int code = run_in_child([&]() -> int {
    // The new namespace belongs to the child alone. Making the whole tree private has to come
    // before the bind mount, or that mount could spread to the namespace the child came from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (::mount((base / "loc1" / "F").c_str(), (base / "loc2" / "m").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    std::vector<VolumeIndex> indexes;
    for (const char* name : {"loc1", "loc2/m", "loc3"}) {
      ScanProgress progress;
      const std::string root = (base / name).string();
      auto scan = walk_tree(root, progress, *real_platform());
      if (!scan.ok()) return 12;
      indexes.push_back(build_volume_index(root, std::move(*scan), Stopwatch(*real_clock()), METHOD_WALK));
    }
    std::vector<DuplicateSource> sources;
    for (size_t i = 0; i < indexes.size(); ++i) sources.push_back({static_cast<uint32_t>(i + 1), &indexes[i]});
    DuplicateReport report = collect_duplicate_groups(sources, {});
    // Works on groups already collected. After it the group lists three paths but counts two
    // files, which the next checks rely on.
    drop_single_file_groups(report, real_platform()->files());
    if (report.groups.size() != 1 || report.groups[0].files.size() != 3) return 13;
    const DuplicateGroup& g = report.groups[0];
    if (g.count != 2) return 14;
    std::map<std::string, std::optional<FileIdentity>> identity;
    for (const DuplicateFile& f : g.files) identity[f.path] = f.identity;
    // `operator[]` puts an empty identity in for a path that was not reported, so a missing path
    // and a missing identity both end in code 15.
    const auto& one = identity[(base / "loc1" / "F" / "y" / "same.bin").string()];
    const auto& two = identity[(base / "loc2" / "m" / "y" / "same.bin").string()];
    const auto& copy = identity[(base / "loc3" / "same.bin").string()];
    if (!one || !two || !copy) return 15;
    // The two paths of the mounted folder must name one file, and the real copy in loc3 a
    // different one, although its name and size are the same.
    if (!(*one == *two) || *one == *copy) return 16;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10-12: set-up, 13: groups, 14: count, 15: identities missing, 16: identities wrong";
}

}  // namespace
}  // namespace vorlisk
