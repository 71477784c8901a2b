// The folder audit: the index phase on hand-made indexes (root choice, walk
// order, dot-files, candidates, the file cap), the verdicts of the job with fake
// file access, and a real tree with cp copies, a dot-file, a vanished file, a
// unique file, a changed copy and a hard link that must not vouch for itself.
#include "content/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/index_builder.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/unprivileged_walk.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

using namespace vorlisk::testing;
namespace fs = std::filesystem;

// Each source's id is its place in the list plus one, so the first index becomes volume 1 and the
// second volume 2. A source keeps the bare pointer, so the indexes must outlive the sources and
// any planning done with them.
std::vector<AuditSource> sources_of(std::vector<const VolumeIndex*> indexes) {
  std::vector<AuditSource> out;
  for (size_t i = 0; i < indexes.size(); ++i) out.push_back({static_cast<uint32_t>(i + 1), indexes[i]});
  return out;
}

// Keeps the order of the plan's items, so comparing the result with a literal list checks the walk
// order as well as the set of files.
std::vector<std::string> item_paths(const AuditPlan& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan.items) out.push_back(i.path);
  return out;
}

TEST(AuditPlan, RootMatching) {
  struct Case {
    const char* root;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"C:", "C:", true},
      {"C:", "c:\\Users", true},
      {"C:", "C:/Users", true},
      {"D:\\Photos", "D:\\photos\\2020", true},
      {"D:\\Photos", "D:\\PhotosOld", false},
      {"C:\\", "C:\\x", true},
      {"D:\\Photos\\2020", "D:\\Photos", false},
      {"/srv/data", "/srv/data/x", true},
      {"/srv/data", "/srv/database", false},
      {"/srv/Data", "/srv/data/x", false},  // POSIX names are bytes
      {"/srv/data", "/srv/data\\x", false},  // a backslash in a POSIX name is no separator
      {"/", "/home", true},
      {"/srv/Data", "/srv/data/x", false},  // POSIX names are bytes
      {"/srv/data", "/srv/data/X", true},
      {"\\\\nas\\sh", "\\\\nas\\\xD0\xBF\xD1\x80", false},  // the root ends inside a two-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(audit_root_matches(c.root, c.path), c.matches) << c.root << " / " << c.path;
}

TEST(AuditPlan, Errors) {
  // Parent 5 is the root of the location in these hand-made indexes, so folder 100 becomes
  // D:\Photos\2020 and the file whose parent is 100 becomes D:\Photos\2020\a.jpg.
  VolumeIndex d = make_index("D:\\Photos", {dir(100, 5, "2020"), file(101, 100, "a.jpg", 5)});
  auto sources = sources_of({&d});
  // Two refusals are told apart. A path under no location's root, one made of separators among
  // them, gets the first message; a path under a root but without a record gets the second, which
  // tells the user that a rescan can help.
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\/", "that folder isn't in any scanned location"},
      {"D:\\PhotosOld\\x", "that folder isn't in any scanned location"},
      {"E:\\Photos", "that folder isn't in any scanned location"},
      {"D:\\Photos\\Gone", "folder not found in the index — rescan the location"},
  };
  // The assertion on the plan comes before its error is read, because an accepted plan has no
  // error to compare.
  for (const auto& [path, error] : cases) {
    auto plan = plan_folder_audit(sources, path, false);
    ASSERT_FALSE(plan.ok()) << path;
    EXPECT_EQ(plan.error(), error) << path;
  }
  // With no locations at all there is no root to match, so the answer is the same as for a folder
  // outside them.
  EXPECT_EQ(plan_folder_audit({}, "D:\\Photos", false).error(), "that folder isn't in any scanned location");
  // Lower-case spelling and a mixed run of trailing separators still find the folder. The item's
  // path comes back in the index's own spelling, not in the one the caller typed.
  auto plan = plan_folder_audit(sources, "d:\\photos\\2020\\//", false);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(item_paths(*plan), (std::vector<std::string>{"D:\\Photos\\2020\\a.jpg"}));
  // A path that names a file audits that file (never "nothing to check").
  auto on_file = plan_folder_audit(sources, "D:\\Photos\\2020\\a.jpg", false);
  ASSERT_TRUE(on_file.ok());
  EXPECT_EQ(item_paths(*on_file), (std::vector<std::string>{"D:\\Photos\\2020\\a.jpg"}));
  EXPECT_EQ(on_file->total_bytes, 5u);
}

TEST(AuditPlan, BreadthFirstWalkAndDotFiles) {
  // Two levels lie under top: b (101) and .cache (102) directly in it, and c (107) inside b. The
  // record numbers deliberately disagree with the expected order, so a walk that simply followed
  // them would fail.
  VolumeIndex c = make_index("C:", {dir(100, 5, "top"), dir(101, 100, "b"), dir(102, 100, ".cache"),
                                    file(103, 101, "deep.txt", 3), file(104, 100, ".env", 4),
                                    file(105, 102, "config", 5), file(106, 100, "z.txt", 6),
                                    dir(107, 101, "c"), file(108, 107, "deeper.txt", 7)});
  auto sources = sources_of({&c});
  auto all = plan_folder_audit(sources, "C:\\top", false);
  ASSERT_TRUE(all.ok());
  // The files of a folder come before those of its subfolders, level by level: top's own two, then
  // those of .cache and b, then c's. Among siblings .cache goes before b although its record
  // number is higher.
  EXPECT_EQ(item_paths(*all), (std::vector<std::string>{"C:\\top\\.env", "C:\\top\\z.txt", "C:\\top\\.cache\\config",
                                                         "C:\\top\\b\\deep.txt", "C:\\top\\b\\c\\deeper.txt"}));
  // All five files count, dot-files included: 4 + 6 + 5 + 3 + 7 = 25.
  EXPECT_EQ(all->total_bytes, 25u);
  // "ignore dotfiles" never leaves a file out of the verdict.
  auto no_dots = plan_folder_audit(sources, "C:\\top\\", true);
  ASSERT_TRUE(no_dots.ok());
  EXPECT_EQ(item_paths(*no_dots), item_paths(*all));
  // The option changes no item; it travels in the plan so that the job can apply it later, when
  // the safe files are collected.
  EXPECT_TRUE(no_dots->ignore_dotfiles);
  EXPECT_EQ(no_dots->items[1].name, "z.txt");
}

TEST(AuditPlan, CandidatesComeFromOutsideTheFolderOnly) {
  // The audited folder holds a.txt twice, in x and y, and an empty file. Outside it on the same
  // volume lie one usable copy, A.TXT, and three that must not count: a file one byte shorter, a
  // folder named a.txt, and another empty file.
  VolumeIndex c = make_index("C:", {dir(100, 5, "audit"), dir(101, 100, "x"), dir(102, 100, "y"),
                                    file(103, 101, "a.txt", 100), file(104, 102, "a.txt", 100),
                                    file(105, 5, "A.TXT", 100), dir(106, 5, "o"), file(107, 106, "a.txt", 99),
                                    dir(108, 106, "a.txt"), file(109, 106, "empty", 0), file(110, 100, "empty", 0)});
  // Four more copies of the same name and size on the second volume make five in all, one more
  // than the limit, so the cut is really reached.
  VolumeIndex d = make_index("D:", {dir(100, 5, "1"), dir(101, 5, "2"), dir(102, 5, "3"), dir(103, 5, "4"),
                                    file(104, 100, "a.txt", 100), file(105, 101, "a.txt", 100),
                                    file(106, 102, "a.txt", 100), file(107, 103, "a.txt", 100), file(108, 5, "gone.txt", 100)});
  record_by_frn(d, 108).deleted = 1;
  auto plan = plan_folder_audit(sources_of({&c, &d}), "C:\\audit", false);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->total, 3u);
  // The key is the lower-cased name with the size, which is how A.TXT on a Windows-style root is
  // found for a.txt.
  auto it = plan->candidates.find({"a.txt", 100});
  ASSERT_NE(it, plan->candidates.end());
  ASSERT_EQ(it->second.size(), AUDIT_MAX_COPIES);
  EXPECT_EQ(it->second[0], "C:\\A.TXT");  // the audited volume first, then D:, cut at four
  // The set shows that the other three are distinct without fixing which three of the four on D:
  // were taken or in what order.
  EXPECT_EQ(std::set<std::string>(it->second.begin() + 1, it->second.end()).size(), 3u);
  // Empty files get no candidates, even when one of the same name exists elsewhere: they are
  // judged by their size at audit time, not by a copy.
  EXPECT_EQ(plan->candidates.count({"empty", 0}), 0u);
  // The two audited a.txt files share one key and so one list of copies.
  EXPECT_EQ(plan->candidates.size(), 1u);
}

// One dot-file and AUDIT_MAX_FILES plain files put the folder one over the limit, which gives the
// 200001 in the message. File numbers start at 1000 to stay clear of 100 and 101.
TEST(AuditPlan, FileCap) {
  std::vector<Entry> entries{dir(100, 5, "big"), file(101, 100, ".hidden", 1)};
  for (Frn i = 0; i < AUDIT_MAX_FILES; ++i) entries.push_back(file(1000 + i, 100, "f" + std::to_string(i), 1));
  VolumeIndex c = make_index("C:", entries);
  auto sources = sources_of({&c});
  auto refused = plan_folder_audit(sources, "C:\\big", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "200001 files is too many for one audit — audit subfolders instead");
  // Dotfiles count: leaving them out of the collection keeps no file out of the cap.
  EXPECT_EQ(plan_folder_audit(sources, "C:\\big", true).error(), refused.error());
  // With the dot-file marked deleted, the folder holds exactly AUDIT_MAX_FILES live files. That is
  // still accepted, so the limit is inclusive and deleted records do not count towards it.
  record_by_frn(c, 101).deleted = 1;
  auto accepted = plan_folder_audit(sources, "C:\\big", true);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->total, AUDIT_MAX_FILES);
}

// Fake files: contents and attributes by path, a count of every access.
struct FakeFiles final : LinuxFileAccess {
  // The content itself is stored here, although the tests use short texts such as h1 as if they
  // were hashes: two paths with equal texts hash alike. Tests fill this and the other plain maps
  // before the job starts, since the workers read them concurrently.
  std::map<std::string, std::string> hashes;  // the content; missing: unreadable
  std::set<std::string> online;
  std::map<std::string, uint64_t> inode;      // missing: an identity of its own
  std::map<std::string, uint64_t> now_size;   // missing: still empty
  std::set<std::string> unlistable;           // folders that cannot be listed
  // Guards hashed and touched, which the const methods below change from several workers at once.
  // Tests read both without it, after the job has returned and its workers have finished.
  mutable std::mutex lock;
  mutable std::map<std::string, int> hashed;  // opened for reading
  std::function<void(const std::string&)> before_open;  // runs outside the lock
  mutable std::set<std::string> touched;

  std::optional<ReadOnlyFile> open_file(const std::string& p, IoError& error) const override {
    // Called before the lock is taken, so that a hook may block one worker while others go on
    // opening files. Inside the lock, a waiting hook would also stop the worker it waits for.
    if (before_open) before_open(p);
    std::lock_guard g(lock);
    // Counted before the outcome is known, so a failed open counts too. That is how a test can see
    // that an unreadable copy was tried once and not again.
    ++hashed[p];
    touched.insert(p);
    auto it = hashes.find(p);
    // An online-only path fails to open even if it has content in the map, as does a path with no
    // content at all.
    if (online.count(p) || it == hashes.end()) {
      error = IoError{EIO, "disk read error"};
      return std::nullopt;
    }
    return testing::memory_file(it->second);
  }
  Result<uint32_t> read_file_attributes(const std::string& p) const override {
    std::lock_guard g(lock);
    touched.insert(p);
    return online.count(p) ? ATTR_OFFLINE : 0u;
  }
  Result<FileIdentity> read_file_identity(const std::string& p) const override {
    // Two paths given the same number here are one file under two names. A path without a number
    // gets one made from its own text, so it counts as a file of its own.
    auto it = inode.find(p);
    return FileIdentity{1, it != inode.end() ? it->second : std::hash<std::string>()(p)};
  }
  Result<OwnSizeAndTime> read_own_size_and_time(const std::string& p) const override {
    // A path without an entry reports size 0, which leaves a file planned as empty still empty.
    // Neither this call nor the identity read is noted in touched, so a test can ask for an empty
    // file to be untouched although its present size is looked up.
    auto it = now_size.find(p);
    return OwnSizeAndTime{it != now_size.end() ? it->second : 0, 0};
  }
  bool folder_listable(const std::string& p) const override { return !unlistable.count(p); }
};

// With several workers the verdicts arrive in no fixed order, so tests that expect more than one
// path in a list sort it first.
constexpr AuditOptions THREE_WORKERS{3};

// Builds a plan without an index, from path, size and copies. The path doubles as the name, so
// each file has a candidate key of its own: {same, 10, {same.copy}} is stored under (same, 10). A
// file with no copies gets no entry, and the folder list stays empty.
AuditPlan plan_of(std::vector<std::tuple<std::string, uint64_t, std::vector<std::string>>> files) {
  AuditPlan plan;
  for (auto& [path, size, copies] : files) {
    plan.items.push_back({path, path, size});
    if (!copies.empty()) plan.candidates[{path, size}] = copies;
    plan.total_bytes += size;
  }
  plan.total = plan.items.size();
  return plan;
}

TEST(AuditJob, Verdicts) {
  FakeFiles f;
  // Equal texts mean equal content. Paths left out on purpose cannot be read: bad.copy, locked,
  // locked.lost and only.bad.copy. So locked is damaged but has a good copy, while locked.lost has
  // neither.
  f.hashes = {{"same", "h1"}, {"same.copy", "h1"}, {"other", "h2"}, {"other.copy", "h3"},
              {"unique", "h4"}, {"one.good", "h5"}, {"one.good.copy", "h5"}, {"readable.copy", "h6"},
              {"online.copy", "h7"}, {"linked", "h8"}, {"linked.alias", "h8"}, {"copy.gone", "h9"}};
  f.online = {"online", "online.lonely"};
  // One shared number makes linked.alias a second name of linked. Its content matches, yet it
  // frees nothing and vouches for nothing, so linked must end up as unique.
  f.inode = {{"linked", 7}, {"linked.alias", 7}};
  AuditPlan plan = plan_of({
      {"zero", 0, {"zero.copy"}},
      {"same", 10, {"same.copy"}},
      {"other", 10, {"other.copy"}},
      {"unique", 10, {}},
      {"only.bad.copy", 11, {"bad.copy"}},
      {"one.good", 12, {"bad.copy", "one.good.copy"}},
      {"locked", 13, {"bad.copy", "readable.copy"}},
      {"locked.lost", 14, {"bad.copy"}},
      {"online", 15, {"online.copy"}},
      {"online.lonely", 16, {}},
      {"linked", 17, {"linked.alias"}},
      {"copy.gone", 18, {"bad.copy"}},
  });
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(plan, cancel, {}, testing::with_files(f), THREE_WORKERS);
  ASSERT_TRUE(report.ok());
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // "only.bad.copy" does not hash in the fakes, so it counts as damaged.
  EXPECT_EQ(sorted(report->unique), (std::vector<std::string>{"linked", "unique"}));
  EXPECT_EQ(sorted(report->mismatched), (std::vector<std::string>{"other"}));
  EXPECT_EQ(sorted(report->lost), (std::vector<std::string>{"locked.lost", "online.lonely", "only.bad.copy"}));
  // The zero-byte file is covered although zero.copy does not exist in the fakes, because its size
  // now is still 0. one.good is covered by its second copy after the first one fails to read.
  EXPECT_EQ(report->covered, 3u);          // zero, same, one.good
  EXPECT_EQ(report->damaged_covered, 2u);  // locked, online
  // Readable here, its only copy unreadable: no copy, never "different content".
  EXPECT_EQ(report->copy_gone, (std::vector<std::string>{"copy.gone"}));
  // Safe paths hold both kinds of covered file, the three intact ones and the two damaged ones
  // whose copies can be read.
  EXPECT_EQ(report->safe_paths.size(), 5u);
  // Each item lands in exactly one verdict: 3 + 2 + 2 + 1 + 3 + 1 = 12, the number of files in the
  // plan. A verdict added later has to join this sum.
  EXPECT_EQ(report->covered + report->damaged_covered + report->unique.size() + report->mismatched.size() +
                report->lost.size() + report->copy_gone.size(),
            report->total);
  // Never read: the zero-byte file (not even its attributes), files without
  // copies, online-only files; a copy shared by several files is read once.
  EXPECT_EQ(f.touched.count("zero"), 0u);
  // count gives 0 or 1 per path, so a sum of 0 means that none of the four was opened. linked is
  // ruled out by identity alone, before any content is read.
  EXPECT_EQ(f.hashed.count("unique") + f.hashed.count("online") + f.hashed.count("online.lonely") +
                f.hashed.count("linked"),
            0u);
  // Five files name bad.copy as a copy. One open among all of them shows that the job remembers
  // failed reads as well as good ones.
  EXPECT_EQ(f.hashed["bad.copy"], 1);
}

// Two workers reach the same copy together: the first holds its read open until
// the other has hashed its own file, and then a little longer for a second read
// of the copy, which must not come.
TEST(AuditJob, ACopyReachedByTwoWorkersAtOnceIsReadOnce) {
  FakeFiles f;
  f.hashes = {{"a", "h1"}, {"b", "h1"}, {"shared", "h1"}};
  std::mutex m;
  std::condition_variable changed;
  int own_opens = 0, shared_opens = 0;
  // Runs on the worker threads. Opens of a and b are only counted; the first open of shared then
  // waits on the condition variable, which releases m so that the other worker can get in and
  // report.
  f.before_open = [&](const std::string& p) {
    std::unique_lock g(m);
    if (p != "shared") {
      ++own_opens;
      changed.notify_all();
      return;
    }
    // A second open of the shared copy is the failure being looked for. It wakes the waiting
    // worker and returns at once, so the test ends promptly and the count at its end reports it.
    if (++shared_opens > 1) {
      changed.notify_all();
      return;
    }
    // One worker may have taken both items; then nobody else comes.
    changed.wait_for(g, std::chrono::seconds(10), [&] { return own_opens == 2; });
    // The result of the wait is not used. The pause merely gives the other worker time to go from
    // its own file to the shared copy; whether it read it again is checked after the job.
    changed.wait_for(g, std::chrono::milliseconds(300), [&] { return shared_opens > 1; });
  };
  AuditPlan plan = plan_of({{"a", 10, {"shared"}}, {"b", 10, {"shared"}}});
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(plan, cancel, {}, testing::with_files(f), AuditOptions{2});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covered, 2u);
  EXPECT_EQ(f.hashed["shared"], 1);
}

TEST(AuditJob, NoAuditedFileVouchesForAnother) {
  FakeFiles f;
  // "a" and "b" are reached again through a second location as "alias/a" and
  // "alias/b"; "c" has a real copy elsewhere.
  f.hashes = {{"a", "h1"}, {"b", "h1"}, {"alias/a", "h1"}, {"alias/b", "h1"}, {"c", "h2"}, {"c.copy", "h2"}};
  // Numbers 1 and 2 stand for two real files, each with two paths. c and c.copy have no entry and
  // are therefore separate files.
  f.inode = {{"a", 1}, {"alias/a", 1}, {"b", 2}, {"alias/b", 2}};
  // For a, alias/b is not a itself but is b, which is also being audited. Comparing a file with
  // its own identity alone would let a and b cover each other, and deleting the folder would lose
  // both; a copy must be none of the audited files.
  AuditPlan plan = plan_of({{"a", 10, {"alias/b", "alias/a"}}, {"b", 10, {"alias/a", "alias/b"}}, {"c", 10, {"c.copy"}}});
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(plan, cancel, {}, testing::with_files(f), THREE_WORKERS);
  ASSERT_TRUE(report.ok());
  std::vector<std::string> unique = report->unique;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(unique, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report->covered, 1u);
  // Each safe path is paired with the size from the plan.
  EXPECT_EQ(report->safe_paths, (std::vector<std::pair<std::string, uint64_t>>{{"c", 10}}));
}

TEST(AuditJob, EmptyFilesAreJudgedByTheirSizeNowAndUnlistableFoldersAreUnscanned) {
  FakeFiles f;
  f.now_size = {{"grown", 5}};
  f.unlistable = {"top/denied"};
  // Both files were empty in the index and have no copies, so the difference in their verdicts
  // comes from the size reported now: 0 for still.empty, 5 for grown.
  AuditPlan plan = plan_of({{"still.empty", 0, {}}, {"grown", 0, {}}});
  // Three folders the scan could list. The job asks about each again, and top/denied is refused at
  // audit time.
  for (const char* folder : {"top", "top/denied", "top/open"}) plan.folders.emplace_back().path = folder;
  AuditFolder& unread = plan.folders.emplace_back();
  unread.path = "top/unread";
  unread.unreadable = true;  // the scan could not list it
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(plan, cancel, {}, testing::with_files(f), THREE_WORKERS);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covered, 1u);
  // A file that has gained content is no longer covered by being empty. It has no copy, so it is
  // unique, and not lost, since nothing about it failed to read.
  EXPECT_EQ(report->unique, (std::vector<std::string>{"grown"}));
  EXPECT_TRUE(report->lost.empty());
  // Both causes end in the same list: a folder refused now and one the scan could not read. The
  // comparison expects them in the order of the plan's folders.
  EXPECT_EQ(report->unscanned, (std::vector<std::string>{"top/denied", "top/unread"}));
  EXPECT_EQ(report->total, 2u);  // the files; a folder is none
  EXPECT_EQ(f.hashed.size(), 0u);
}

TEST(AuditJob, ProgressAndCancel) {
  std::vector<std::tuple<std::string, uint64_t, std::vector<std::string>>> files;
  // Zero-size files are settled without opening anything, which leaves the progress counting as
  // the thing under test.
  for (int i = 0; i < 25; ++i) files.emplace_back("f" + std::to_string(i), 0, std::vector<std::string>{});
  AuditPlan plan = plan_of(files);
  FakeFiles f;
  std::mutex lock;
  std::multiset<uint64_t> events;
  std::atomic<bool> cancel{false};
  // The callback is called from the workers, so the set it fills needs a lock.
  auto report = audit_worker_pool(plan, cancel, [&](uint64_t done, uint64_t total) {
    std::lock_guard g(lock);
    EXPECT_EQ(total, 25u);
    events.insert(done);
  }, testing::with_files(f), THREE_WORKERS);
  ASSERT_TRUE(report.ok());
  // Progress comes at every tenth file and at the end: 10, 20 and 25 for 25 files. The multiset
  // would expose a value reported twice.
  EXPECT_EQ(events, (std::multiset<uint64_t>{10, 20, 25}));

  events.clear();
  AuditPlan empty;
  // An empty plan succeeds and reports no progress at all, not even a final 0 of 0.
  ASSERT_TRUE(audit_worker_pool(empty, cancel, [&](uint64_t d, uint64_t) { events.insert(d); }, testing::with_files(f),
                                THREE_WORKERS)
                  .ok());
  EXPECT_TRUE(events.empty());

  // A flag raised beforehand stops the job before it judges a file, yet the result is still ok and
  // carries the plan's total. A caller therefore has to look at the flag to tell a cancelled
  // report from a finished one.
  std::atomic<bool> raised{true};
  auto cancelled = audit_worker_pool(plan, raised, {}, testing::with_files(f), THREE_WORKERS);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->total, 25u);
  EXPECT_EQ(cancelled->covered + cancelled->safe_paths.size(), 0u);
}

TEST(AuditJob, ReplyJson) {
  AuditReport report;
  report.total = 3;
  report.total_bytes = 30;
  report.covered = 1;
  report.unique = {"C:\\u"};
  report.safe_paths = {{"C:\\a\"b", 10}};
  report.changed = {"C:\\n"};
  report.unscanned = {"C:\\d"};
  report.left_out = 4;
  report.elapsed_ms = 2.25;
  // The exact text fixes the key order, keeps empty lists as [] and writes safe paths as [path,
  // bytes] pairs. Backslashes and the quote in the paths must come out escaped. 2.25 has an exact
  // binary form, so its printed digits are stable.
  EXPECT_EQ(audit_report_json(report),
            "{\"total\":3,\"total_bytes\":30,\"covered\":1,\"damaged_covered\":0,\"unique\":[\"C:\\\\u\"],"
            "\"mismatched\":[],\"lost\":[],\"copy_gone\":[],\"changed\":[\"C:\\\\n\"],\"unscanned\":[\"C:\\\\d\"],"
            "\"safe_paths\":[[\"C:\\\\a\\\"b\",10]],\"left_out\":4,\"elapsed_ms\":2.25}");
}

TEST(AuditJob, RealTreeWithCopiesAndAHardLink) {
  // The process id keeps test programs running at the same time out of each other's tree, and the
  // removal that follows clears what an earlier run under the same id may have left.
  fs::path base = fs::temp_directory_path() / ("vorlisk-audit-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "audit" / "sub");
  fs::create_directories(base / "elsewhere");
  auto put = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  put(base / "audit" / "photo.jpg", std::string(5000, 'p'));
  put(base / "audit" / "sub" / "notes.txt", "my notes");
  put(base / "audit" / ".env", "SECRET=1");
  put(base / "audit" / "unique.bin", "only here");
  put(base / "audit" / "changed.txt", "version one");
  put(base / "audit" / "vanishing.dat", "soon gone");
  put(base / "audit" / "linked.bin", "one file, two names");
  // photo.jpg is copied with its times kept and the other two without. Both photo.jpg and
  // notes.txt must be covered, so a copy's own modification time has no say in the verdict.
  std::string cmd = "cp -p '" + (base / "audit" / "photo.jpg").string() + "' '" + (base / "elsewhere").string() +
                    "/' && cp '" + (base / "audit" / "sub" / "notes.txt").string() + "' '" + (base / "elsewhere").string() +
                    "/' && cp '" + (base / "audit" / "vanishing.dat").string() + "' '" + (base / "elsewhere").string() + "/'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Both versions are 11 bytes long, so the copy passes the test on name and size and is turned
  // down by its content alone.
  put(base / "elsewhere" / "changed.txt", "version two");  // same name and size, other content
  fs::create_hard_link(base / "audit" / "linked.bin", base / "elsewhere" / "linked.bin");

  std::vector<VolumeIndex> indexes;
  for (const char* name : {"audit", "elsewhere"}) {
    ScanProgress progress;
    std::string root = (base / name).string();
    auto scan = walk_tree(root, progress, *real_platform());
    ASSERT_TRUE(scan.ok()) << scan.error();
    indexes.push_back(build_volume_index(root, std::move(*scan), Stopwatch(*real_clock()), METHOD_WALK));
  }
  fs::remove(base / "audit" / "vanishing.dat");  // damaged after the scan, its copy still readable

  // The plan is made from the indexes, which still list vanishing.dat after it was deleted, so the
  // job meets it as a file that cannot be read. The list of indexes must not grow from here on,
  // because the sources point into it.
  auto plan = plan_folder_audit(sources_of({&indexes[0], &indexes[1]}), (base / "audit").string() + "/", true);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->total, 7u);  // .env counts, ignored dotfiles or not
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
  ASSERT_TRUE(report.ok());
  auto in = [&](const char* name) { return (base / "audit" / name).string(); };
  // With the next checks this accounts for all seven files: two covered, one damaged but covered,
  // three unique and one with different content.
  EXPECT_EQ(report->covered, 2u);  // photo.jpg, sub/notes.txt
  EXPECT_EQ(report->damaged_covered, 1u);  // vanishing.dat
  std::vector<std::string> unique = report->unique;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(unique, (std::vector<std::string>{in(".env"), in("linked.bin"), in("unique.bin")}));  // the link is no copy
  EXPECT_EQ(report->mismatched, (std::vector<std::string>{in("changed.txt")}));
  EXPECT_TRUE(report->lost.empty());
  fs::remove_all(base);
}

// A tree of this machine indexed by walks: one location per root given.
std::vector<VolumeIndex> walk_indexes(const std::vector<std::string>& roots) {
  std::vector<VolumeIndex> indexes;
  for (const std::string& root : roots) {
    ScanProgress progress;
    auto scan = walk_tree(root, progress, *real_platform());
    // EXPECT is used because ASSERT cannot leave a function that returns a value. A root that
    // fails to scan is skipped and the result is shorter, which is why callers assert its size
    // before using it.
    EXPECT_TRUE(scan.ok()) << root << ": " << scan.error();
    if (!scan.ok()) continue;
    indexes.push_back(build_volume_index(root, std::move(*scan), Stopwatch(*real_clock()), METHOD_WALK));
  }
  return indexes;
}

// The pointers refer to the elements of the caller's list, so they are good until that list grows
// or is assigned anew.
std::vector<const VolumeIndex*> pointers(const std::vector<VolumeIndex>& indexes) {
  std::vector<const VolumeIndex*> out;
  for (const auto& i : indexes) out.push_back(&i);
  return out;
}

TEST(AuditJob, AFolderIndexedAgainThroughASymbolicLinkIsNoCopyOfItself) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directories(base / "photos" / "sub");
  std::ofstream(base / "photos" / "a.jpg", std::ios::binary) << std::string(3000, 'a');
  fs::copy_file(base / "photos" / "a.jpg", base / "photos" / "sub" / "a.jpg");  // the only two copies
  fs::create_directory_symlink(base / "photos", base / "again");
  // Both locations reach the same two files on disk, under paths that share no folder. By path the
  // second set lies outside the audited folder, so the plan accepts it as copies; the job has to
  // find out by file identity.
  auto indexes = walk_indexes({(base / "photos").string(), (base / "again").string()});
  ASSERT_EQ(indexes.size(), 2u);
  auto plan = plan_folder_audit(sources_of(pointers(indexes)), (base / "photos").string(), false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->total, 2u);
  ASSERT_EQ(plan->candidates.at({"a.jpg", 3000}).size(), 2u);  // both through the link
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
  ASSERT_TRUE(report.ok());
  // Each of the two photos would be vouched for by the other if the link's paths counted as
  // separate files. Deleting the folder would then remove both, so neither may be covered.
  EXPECT_EQ(report->covered + report->damaged_covered, 0u);
  EXPECT_EQ(report->unique.size(), 2u);
  EXPECT_TRUE(report->safe_paths.empty());
}

TEST(AuditPlan, CaseTwinFoldersOnAPosixRootAreTwoFolders) {
  TempDir tmp;
  const fs::path base = tmp.path();
  // The two names differ by case alone, so this test needs a file system that keeps such names
  // apart.
  fs::create_directories(base / "case" / "photos");
  fs::create_directories(base / "case" / "Photos");
  std::ofstream(base / "case" / "photos" / "x.txt") << "same text";
  std::ofstream(base / "case" / "Photos" / "x.txt") << "same text";
  std::ofstream(base / "case" / "photos" / "only-lower.txt") << "lower";
  std::ofstream(base / "case" / "Photos" / "only-upper.txt") << "upper";
  auto indexes = walk_indexes({(base / "case").string()});
  ASSERT_EQ(indexes.size(), 1u);
  auto sources = sources_of(pointers(indexes));
  for (const char* twin : {"photos", "Photos"}) {
    const std::string folder = (base / "case" / twin).string();
    auto plan = plan_folder_audit(sources, folder, false);
    ASSERT_TRUE(plan.ok()) << plan.error();
    // The search may match at position 0 only, so this is a prefix test. The slash after the
    // folder name also rejects a sibling whose name merely begins the same way.
    for (const std::string& path : item_paths(*plan)) EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    std::atomic<bool> cancel{false};
    auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->covered, 1u) << twin;  // x.txt, by the other folder's copy
    EXPECT_EQ(report->unique.size(), 1u) << twin;
  }
  // PHOTOS lies under the scanned root, so the message is about the missing folder and not about
  // the location. No twin is taken in its place.
  EXPECT_EQ(plan_folder_audit(sources, (base / "case" / "PHOTOS").string(), false).error(),
            "folder not found in the index — rescan the location");
}

TEST(AuditJob, AFileEmptyAtScanTimeButWrittenSinceIsNotCovered) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directories(base / "audit");
  std::ofstream(base / "audit" / "stays-empty.txt").flush();
  std::ofstream(base / "audit" / "filled-later.txt").flush();
  auto indexes = walk_indexes({(base / "audit").string()});
  ASSERT_EQ(indexes.size(), 1u);
  // Written after the walk, so the index still holds size 0 for it and the plan treats it as an
  // empty file. The job must ask the disk before calling it covered.
  std::ofstream(base / "audit" / "filled-later.txt") << "written after the scan";
  auto plan = plan_folder_audit(sources_of(pointers(indexes)), (base / "audit").string(), false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covered, 1u);
  EXPECT_EQ(report->unique, (std::vector<std::string>{(base / "audit" / "filled-later.txt").string()}));
}

// The report as the page reads it.
nlohmann::json audit_json(const std::vector<VolumeIndex>& indexes, const std::string& folder) {
  // Goes the whole way from plan to job to JSON text and back, so these tests also cover how the
  // report is written. If a step fails, the result is a null value, and reading a key from it with
  // at() throws instead of passing for a safe report.
  auto plan = plan_folder_audit(sources_of(pointers(indexes)), folder, false);
  EXPECT_TRUE(plan.ok()) << plan.error();
  if (!plan.ok()) return {};
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
  EXPECT_TRUE(report.ok());
  if (!report.ok()) return {};
  return nlohmann::json::parse(audit_report_json(*report));
}

// Whether the page may say "safe": every file covered, no folder unknown.
bool says_safe(const nlohmann::json& r) {
  // Damaged files with a good copy count as covered here. A missing covered or total throws, while
  // a missing unscanned list is taken as empty. One file covered out of one is still not safe if a
  // single folder is unscanned.
  const uint64_t covered = r.at("covered").get<uint64_t>() + r.at("damaged_covered").get<uint64_t>();
  return covered == r.at("total").get<uint64_t>() && r.value("unscanned", nlohmann::json::array()).empty();
}

// As an ordinary account: "top/locked" (the account's own, mode 000) holds a
// file when the location is scanned, and opens before the audit. Its file is
// in no index, so the folder stays unknown until a scan has read it; it is no
// file of the total.
TEST(AuditJob, AFolderUnreadableAtTheScanStaysUnknownOnceItOpens) {
  TempDir tmp;
  open_for_others(tmp.path());
  const fs::path loc = fs::path(tmp.path()) / "loc";
  fs::create_directories(loc / "top" / "locked");
  fs::create_directories(loc / "backup");
  std::ofstream(loc / "top" / "a.txt") << "copied";
  std::ofstream(loc / "backup" / "a.txt") << "copied";
  std::ofstream(loc / "top" / "locked" / "only-here.txt") << "would be lost";
  // The mode given to new directories depends on the umask, so it is set outright to let another
  // account walk down to the locked folder.
  for (const fs::path& d : {loc, loc / "top", loc / "backup"}) ::chmod(d.c_str(), 0755);
  ASSERT_EQ(::chown((loc / "top" / "locked").c_str(), UNUSED_ID, UNUSED_ID), 0);
  ::chmod((loc / "top" / "locked").c_str(), 0);
  // The walk runs without privileges because root can list a folder whatever its mode. The folder
  // is closed just before and opened again right after, so the audit below finds it readable and
  // must rely on what the scan noted.
  Result<VolumeIndex> index = walk_as_unprivileged(loc.string());
  ::chmod((loc / "top" / "locked").c_str(), 0755);
  // A failed walk is excused only when the test itself does not run as root; as root it is a real
  // failure, caught by the next line.
  if (!index.ok() && ::geteuid() != 0) GTEST_SKIP() << index.error();
  ASSERT_TRUE(index.ok()) << index.error();
  std::vector<VolumeIndex> indexes;
  indexes.push_back(std::move(index).value());

  const nlohmann::json r = audit_json(indexes, (loc / "top").string());
  EXPECT_FALSE(says_safe(r)) << r.dump();
  EXPECT_EQ(r.value("unscanned", nlohmann::json()), nlohmann::json::array({(loc / "top" / "locked").string()}));
  EXPECT_EQ(r.at("total"), 1) << "one file; the folder is none";
  // The one known file has its copy in backup, so the counts alone would say safe. The unscanned
  // folder is what prevents it.
  EXPECT_EQ(r.at("covered"), 1);
  EXPECT_EQ(r.at("lost"), nlohmann::json::array());

  // Once a scan has read it, the folder is judged by its files.
  auto rescanned = walk_indexes({loc.string()});
  ASSERT_EQ(rescanned.size(), 1u);
  const nlohmann::json again = audit_json(rescanned, (loc / "top").string());
  EXPECT_EQ(again.value("unscanned", nlohmann::json()), nlohmann::json::array());
  // The new index knows only-here.txt, so the folder is no longer unscanned and the file shows up
  // as having no copy.
  EXPECT_EQ(again.at("unique"), nlohmann::json::array({(loc / "top" / "locked" / "only-here.txt").string()}));
}

// Files made, grown or rewritten after the scan, and a folder made since: the
// index holds none of them as they are, so none is covered, whatever copies
// the index knows.
TEST(AuditJob, WhatChangedSinceTheScanIsNotCovered) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directories(base / "audit");
  fs::create_directories(base / "backup");
  for (const char* name : {"kept.txt", "grown.txt", "rewritten.txt"}) {
    std::ofstream(base / "audit" / name) << "version 1";
    std::ofstream(base / "backup" / name) << "version 1";
  }
  auto indexes = walk_indexes({(base / "audit").string(), (base / "backup").string()});
  ASSERT_EQ(indexes.size(), 2u);
  // A baseline: all three files have copies and the folder is safe before anything changes, so the
  // later verdict can come only from the changes made below.
  ASSERT_TRUE(says_safe(audit_json(indexes, (base / "audit").string())));

  std::ofstream(base / "audit" / "new.txt") << "made after the scan";
  std::ofstream(base / "audit" / "grown.txt", std::ios::app) << " and more";
  std::ofstream(base / "audit" / "rewritten.txt") << "version 2";  // same size, newer time
  // The time is set an hour past that of kept.txt, because the rewrite may follow the scan too
  // closely for the clock to show a difference. The size is the same 9 bytes, so the time is the
  // one sign the index can be held against.
  fs::last_write_time(base / "audit" / "rewritten.txt", fs::last_write_time(base / "audit" / "kept.txt") + std::chrono::hours(1));
  fs::create_directories(base / "audit" / "new-folder");
  std::ofstream(base / "audit" / "new-folder" / "inside.txt") << "unknown";

  // The indexes are the ones from before the changes, which is the case under test: a stale index
  // against the present disk.
  const nlohmann::json r = audit_json(indexes, (base / "audit").string());
  EXPECT_FALSE(says_safe(r)) << r.dump();
  auto in = [&](const char* name) { return (base / "audit" / name).string(); };
  std::vector<std::string> changed = r.value("changed", std::vector<std::string>{});
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{in("grown.txt"), in("new.txt"), in("rewritten.txt")}));
  EXPECT_EQ(r.value("unscanned", nlohmann::json()), nlohmann::json::array({in("new-folder")}));
  EXPECT_EQ(r.at("covered"), 1);  // kept.txt
  // A new file found directly in an audited folder joins the total, while inside.txt does not: its
  // folder is reported as unscanned instead.
  EXPECT_EQ(r.at("total"), 4);    // three indexed files and the new one
  EXPECT_EQ(r.at("safe_paths"), nlohmann::json::array({nlohmann::json::array({in("kept.txt"), 9})}));
}

// A home is one location, its Trash inside it: a copy deleted earlier lies in
// .local/share/Trash and vouches for nothing.
TEST(AuditJob, ACopyInTheHomeTrashIsNoCopy) {
  TempDir tmp;
  const fs::path home = fs::path(tmp.path()) / "home";
  fs::create_directories(home / "docs");
  fs::create_directories(home / ".local" / "share" / "Trash" / "files");
  fs::create_directories(home / ".local" / "share" / "Trash" / "info");
  // A location can also contain the trash folders used at the top of a mounted volume, named
  // .Trash-0 or .Trash/0 after the user id. Both forms are planted here with a full copy of the
  // file.
  fs::create_directories(home / "mnt" / ".Trash-0");
  fs::create_directories(home / "mnt" / ".Trash" / "0" / "files");
  const std::string thesis(4096, 't');
  std::ofstream(home / "docs" / "thesis.pdf", std::ios::binary) << thesis;
  std::ofstream(home / ".local" / "share" / "Trash" / "files" / "thesis.pdf", std::ios::binary) << thesis;
  std::ofstream(home / ".local" / "share" / "Trash" / "info" / "thesis.pdf.trashinfo") << "[Trash Info]\n";
  std::ofstream(home / "mnt" / ".Trash-0" / "thesis.pdf", std::ios::binary) << thesis;
  std::ofstream(home / "mnt" / ".Trash" / "0" / "files" / "thesis.pdf", std::ios::binary) << thesis;
  auto indexes = walk_indexes({home.string()});
  ASSERT_EQ(indexes.size(), 1u);
  auto r = audit_json(indexes, (home / "docs").string());
  EXPECT_FALSE(says_safe(r)) << r.dump();
  // Three files elsewhere match in name, size and content, but all lie in a trash folder that may
  // be emptied at any time, so the document counts as unique.
  EXPECT_EQ(r["unique"], nlohmann::json::array({(home / "docs" / "thesis.pdf").string()}));
  // A live copy outside every Trash still vouches.
  std::ofstream(home / "thesis.pdf", std::ios::binary) << thesis;
  // A new scan is needed, as the copy just made is in no index yet. Assigning the list drops the
  // old indexes, and audit_json takes fresh pointers from it.
  indexes = walk_indexes({home.string()});
  EXPECT_TRUE(says_safe(audit_json(indexes, (home / "docs").string())));
}

// A and B hold the same photo and nothing else holds it: each alone is safe
// because of the other, the two together are not.
TEST(AuditJob, TwoFoldersThatVouchForEachOtherAreNotSafeTogether) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directories(base / "A");
  fs::create_directories(base / "B");
  std::ofstream(base / "A" / "photo.jpg", std::ios::binary) << std::string(2048, 'p');
  fs::copy_file(base / "A" / "photo.jpg", base / "B" / "photo.jpg");
  auto indexes = walk_indexes({base.string()});
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_TRUE(says_safe(audit_json(indexes, (base / "A").string())));
  EXPECT_TRUE(says_safe(audit_json(indexes, (base / "B").string())));
  // The trailing slash on B is there to show that the folders named together are matched without
  // regard to it.
  const std::vector<std::string> both{(base / "A").string(), (base / "B").string() + "/"};
  for (const std::string& folder : both) {
    // The last argument names all folders that are to go together. A copy inside any of them is
    // left out of the candidates, so planning A with this list ignores the photo in B, and the
    // other way round.
    auto plan = plan_folder_audit(sources_of(pointers(indexes)), folder, false, both);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_TRUE(plan->candidates.empty()) << folder;
    std::atomic<bool> cancel{false};
    auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->unique.size(), 1u) << folder;
    EXPECT_TRUE(report->safe_paths.empty()) << folder;
  }
}

// A folder holding a unique .env and a covered report.pdf is not safe, with
// "ignore dotfiles" or without; the option only leaves a safe dotfile out of
// the files to collect, and the report counts it.
TEST(AuditJob, EveryDotfileCountsInTheVerdict) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directories(base / "project");
  fs::create_directories(base / "backup");
  std::ofstream(base / "project" / ".env") << "TOKEN=only-here";
  std::ofstream(base / "project" / "report.pdf", std::ios::binary) << std::string(3000, 'r');
  std::ofstream(base / "project" / ".profile") << "export A=1";
  fs::copy_file(base / "project" / "report.pdf", base / "backup" / "report.pdf");
  fs::copy_file(base / "project" / ".profile", base / "backup" / ".profile");
  auto indexes = walk_indexes({base.string()});
  ASSERT_EQ(indexes.size(), 1u);
  // Both settings run on the same index, so the differences checked below come from the option
  // alone.
  for (bool ignore : {false, true}) {
    auto plan = plan_folder_audit(sources_of(pointers(indexes)), (base / "project").string(), ignore);
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::atomic<bool> cancel{false};
    auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
    ASSERT_TRUE(report.ok());
    auto r = nlohmann::json::parse(audit_report_json(*report));
    EXPECT_FALSE(says_safe(r)) << ignore;
    EXPECT_EQ(r["total"], 3) << ignore;
    EXPECT_EQ(r["unique"], nlohmann::json::array({(base / "project" / ".env").string()})) << ignore;
    // Without the option both covered files are collected, report.pdf and .profile. With it
    // .profile is dropped from the list and counted in left_out, so 1 + 1 still accounts for the
    // two. The unique .env is reported either way.
    EXPECT_EQ(r["safe_paths"].size(), ignore ? 1u : 2u);
    EXPECT_EQ(r["left_out"], ignore ? 1 : 0);
  }
}

}  // namespace
}  // namespace vorlisk
