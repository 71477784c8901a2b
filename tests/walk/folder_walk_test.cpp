// The folder walk over real temporary trees (checked against find(1)), over a
// lister that refuses folders (the suite runs as root, which no permission bit
// stops), and over a fake Windows tree for the long-path forms of roots.
#include "walk/folder_walk.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "scan/scan_root.h"
#include "text/text.h"
#include "support/child_process.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder under /tmp for one test and removes it with everything below when the test
// leaves its scope, early ASSERT returns included. Helpers take paths relative to that folder.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/vorlisk-walk-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel, const std::string& content) const {
    // Missing parent folders are made here, so file("sub/nested/deep.txt", ...) also adds the
    // entries sub and sub/nested, which counts of the tree have to include.
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { fs::create_directories(at(rel)); }

 private:
  std::string root_;
};

// The walk's output as a map (numbers are unique, so nothing is lost).
Result<ScanMap> walk_map(std::string_view root, ScanProgress& progress,
                         const Platform& platform = *real_platform()) {
  Result<ScanList> walked = walk_tree(root, progress, platform);
  if (!walked) return std::move(walked).take_error();
  // The size is taken before the list is moved away. A map keeps one record per number, so a
  // number given twice would make the map smaller than the list, and the check below would show
  // it.
  const size_t listed = walked->size();
  ScanMap map = to_scan_map(std::move(*walked));
  EXPECT_EQ(map.size(), listed) << "an entry number given twice";
  return map;
}

// A platform listing with `lister`.
std::unique_ptr<testing::TestPlatform> listing_with(DirLister* lister) {
  auto platform = std::make_unique<testing::TestPlatform>();
  // Only a pointer is handed over. Callers pass the address of a local or the get() of a
  // shared_ptr they hold, so the lister has to outlive the walk.
  platform->lister = lister;
  return platform;
}

// The same, with a sink that records the lines.
std::unique_ptr<testing::TestPlatform> recording(DirLister* lister, std::shared_ptr<testing::RecordingLineSink>& sink) {
  std::unique_ptr<testing::TestPlatform> platform = listing_with(lister);
  // The sink goes to the platform and, through the reference parameter, to the caller, who reads
  // the recorded lines after the walk.
  sink = std::make_shared<testing::RecordingLineSink>();
  platform->sink = sink;
  return platform;
}

// The terms in which the walk and find(1) are compared. The defaulted equality lets whole maps be
// compared at once, so a missing, surplus or differing entry fails the same check.
struct Seen {
  bool is_dir;
  uint64_t size;
  uint64_t alloc;
  int64_t mtime_ms;
  bool operator==(const Seen&) const = default;
};

// Relative path (names joined with "/") -> what the walk recorded.
std::map<std::string, Seen> by_path(const ScanMap& map) {
  std::map<std::string, Seen> out;
  for (const auto& [frn, rec] : map) {
    // Entry numbers start at FIRST_WALK_FRN, and ROOT_FRN appears only as a parent: the root has
    // no record of its own, and reaching its number ends the climb below.
    EXPECT_GE(frn, FIRST_WALK_FRN);
    std::string path = rec.name;
    Frn parent = rec.parent_frn;
    // Builds the path from the leaf upwards. The limit of 100 steps turns a cycle of parents into
    // a test failure instead of an endless loop; the trees compared here are far shallower.
    for (int depth = 0; parent != ROOT_FRN; ++depth) {
      auto it = map.find(parent);
      if (it == map.end() || depth > 100) {
        ADD_FAILURE() << "broken parent chain at " << rec.name;
        break;
      }
      EXPECT_TRUE(it->second.is_dir) << "parent of " << rec.name;
      path = it->second.name + "/" + path;
      parent = it->second.parent_frn;
    }
    out[path] = Seen{rec.is_dir, rec.size, rec.alloc_size, rec.mtime_ms};
  }
  return out;
}

// What find(1) sees below `root`, without following links, in the same terms.
std::map<std::string, Seen> find_view(const std::string& root) {
  std::map<std::string, Seen> out;
  // The fields are: path below the root, own type, type after following a link, size in bytes,
  // 512-byte blocks and modification time in seconds with a fraction. -mindepth 1 leaves out the
  // root, which the walk does not record either.
  std::string cmd = "find '" + root + "' -mindepth 1 -printf '%P\\t%y\\t%Y\\t%s\\t%b\\t%T@\\n'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::vector<std::string> f;
    size_t start = 0;
    // Splits at tabs; the piece after the last tab is added after the loop. A name holding a tab
    // or a newline would not give six fields and its line would be passed over, so trees compared
    // with this view should not use such names.
    for (size_t tab; (tab = l.find('\t', start)) != std::string::npos; start = tab + 1) f.push_back(l.substr(start, tab - start));
    f.push_back(l.substr(start));
    if (f.size() != 6) continue;
    bool is_dir = f[2] == "d";  // a link counts as a folder when it names one
    std::string sec = f[5].substr(0, f[5].find('.'));
    // The padding guarantees three digits to cut: a fraction of "5" becomes "5000" and gives 500
    // ms, while "345678" gives 345. Digits past the third are cut off, not rounded.
    std::string frac = f[5].substr(f[5].find('.') + 1) + "000";
    int64_t ms = std::stoll(sec) * 1000 + std::stoll(frac.substr(0, 3));
    std::string path;
    // Converts the path one name at a time, as the walk converts single names, and joins the
    // results with slashes. For "a/b" s takes 0 and then 2; the last name ends at the string's
    // size, which moves s past it and ends the loop.
    for (size_t s = 0, slash; s <= f[0].size(); s = slash + 1) {
      slash = f[0].find('/', s);
      if (slash == std::string::npos) slash = f[0].size();
      if (!path.empty()) path += "/";
      path += from_system_bytes(f[0].substr(s, slash - s));
    }
    // Folders, and links that name one, are recorded with size 0, so the size find prints for them
    // is dropped. Their blocks are still compared.
    uint64_t size = is_dir ? 0 : std::stoull(f[3]);
    uint64_t alloc = std::stoull(f[4]) * 512;  // the blocks, a folder's own too, as du counts them
    out[path] = Seen{is_dir, size, alloc, ms};
  }
  pclose(p);
  return out;
}

// Runs both ways of getting file status over one tree of awkward entries and expects each to agree
// with find in every field. Find's view is taken once, before the walks, since nothing changes the
// tree in between.
TEST(FolderWalk, MatchesFindOnARealTree) {
  TempTree t;
  t.file("a.txt", "abc");
  t.file("empty.bin", "");
  t.file(".hidden", "h");
  t.file("sub/nested/deep.txt", std::string(5000, 'x'));
  t.file("bad\xff" "name", "n");
  t.file("ünïcødé.txt", "u");
  t.dir("empty-dir");
  ASSERT_EQ(truncate(t.at("empty.bin").c_str(), 1 << 20), 0);  // sparse: size without blocks
  ASSERT_EQ(symlink("sub", t.at("link-dir").c_str()), 0);
  // This link names the folder that holds it, so a walk that entered links would go round
  // sub/loop/loop without end.
  ASSERT_EQ(symlink(".", t.at("sub/loop").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", t.at("link-file").c_str()), 0);
  // A link to nothing has no target type, so it must come out as a plain entry and not as a
  // folder, and must not fail the walk.
  ASSERT_EQ(symlink("nowhere", t.at("broken").c_str()), 0);
  ASSERT_EQ(link(t.at("a.txt").c_str(), t.at("hard.txt").c_str()), 0);

  std::map<std::string, Seen> theirs = find_view(t.root());
  // Guards the comparison itself: if find failed or a line was not parsed, the count would be off
  // here. The 14 are eleven entries directly in the root plus sub/nested, sub/nested/deep.txt and
  // sub/loop.
  ASSERT_EQ(theirs.size(), 14u);
  for (StatMode mode : {StatMode::batched, StatMode::per_entry}) {
    const bool batched = mode == StatMode::batched;
    std::shared_ptr<DirLister> lister = make_system_dir_lister(mode);
    ScanProgress progress;
    progress.entries = 7;
    Result<ScanMap> walked = walk_map(t.root(), progress, *listing_with(lister.get()));
    ASSERT_TRUE(walked.ok()) << walked.error();
    std::map<std::string, Seen> ours = by_path(*walked);
    EXPECT_EQ(ours, theirs) << "batched " << batched;
    EXPECT_TRUE(ours.at("link-dir").is_dir);
    EXPECT_FALSE(ours.count("link-dir/nested")) << "a folder link is never entered";
    EXPECT_EQ(ours.at("empty.bin").size, 1u << 20);
    EXPECT_EQ(ours.at("empty.bin").alloc, 0u) << "a hole takes no blocks";
    // U+F7FF is 0xF700 + 0xFF, which is EF 9F BF in UTF-8.
    EXPECT_TRUE(ours.count("bad\xEF\x9F\xBFname")) << "the byte 0xFF as U+F7FF";
    EXPECT_EQ(progress.entries.load(), 7 + walked->size()) << "the walk adds to the count it finds";
    EXPECT_EQ(progress.pct.load(), 255);
    EXPECT_EQ(progress.phase.load(), 0);
  }
}

// Status calls by name answer the names that are entries of the folder, in
// order, as a listing describes them; a name in its text form reaches the
// file whose bytes it stands for, and no name reaches outside the folder.
TEST(FolderLister, StatNamesAnswersTheNamesInsideTheFolder) {
  TempTree t;
  t.file("f/a.txt", "abc");
  t.file("f/bad\xFFname", "12345");
  t.file("f/sub/inner.txt", "x");
  t.file("outside.txt", "0123456789");
  // Of the nine names just the first two may be answered. The others are missing, empty, dots, or
  // hold a slash. The last is seven bytes with a NUL after "a.txt": passed on as a C string it
  // would be cut there and wrongly reach the real file.
  const struct {
    std::string name;  // text form
    int64_t size;      // -1: not answered
  } cases[] = {
      {"a.txt", 3},
      {from_system_bytes("bad\xFFname"), 5},
      {"missing", -1},
      {"", -1},
      {".", -1},
      {"..", -1},
      {"sub/inner.txt", -1},
      {"../outside.txt", -1},
      {std::string("a.txt\0x", 7), -1},
  };
  // These are views into the strings of `cases`, which therefore has to stay in place for both
  // rounds.
  std::vector<std::string_view> names;
  for (const auto& c : cases) names.push_back(c.name);
  for (StatMode mode : {StatMode::batched, StatMode::per_entry}) {
    std::shared_ptr<DirLister> lister = make_system_dir_lister(mode);
    std::vector<std::pair<size_t, int64_t>> answered;
    const std::string folder = t.at("f");
    const std::optional<uint32_t> error =
        lister->stat_names(FolderPlace{folder}, names, [&](size_t i, const DirEntryView& e) {
          answered.emplace_back(i, static_cast<int64_t>(e.size));
        });
    // Names left unanswered are no error: the call as a whole must still return a code, and that
    // code must be 0.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, 0u);
    // Keeps the table's index beside the size, giving (0, 3) and (1, 5). Comparing vectors, not
    // sets, checks the order of the answers and that none comes twice.
    std::vector<std::pair<size_t, int64_t>> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].size >= 0) expected.emplace_back(i, cases[i].size);
    }
    EXPECT_EQ(answered, expected) << "batched " << (mode == StatMode::batched);
  }
}

// Relative path -> the file number the walk recorded for it.
std::map<std::string, uint64_t> inodes_by_path(const ScanMap& map) {
  std::map<std::string, uint64_t> out;
  for (const auto& [frn, rec] : map) {
    std::string path = rec.name;
    for (Frn parent = rec.parent_frn; parent != ROOT_FRN;) {
      // at() throws when a parent has no record, so a broken chain ends the test as a failure
      // instead of producing a shortened path.
      const ScanRecord& up = map.at(parent);
      path = up.name + "/" + path;
      parent = up.parent_frn;
    }
    out[path] = rec.inode;
  }
  return out;
}

// Two names in different folders share one file, and both must carry the number stat gives.
// Entries that need no matching carry 0, so 0 has to be read as "no number recorded" and not as a
// file number.
TEST(FolderWalk, NamesOfOneFileCarryItsNumber) {
  TempTree t;
  t.file("a.txt", "abc");
  t.file("single.txt", "s");
  t.dir("sub");
  ASSERT_EQ(link(t.at("a.txt").c_str(), t.at("sub/b.txt").c_str()), 0);
  struct stat st{};
  ASSERT_EQ(stat(t.at("a.txt").c_str(), &st), 0);
  for (StatMode mode : {StatMode::batched, StatMode::per_entry}) {
    std::shared_ptr<DirLister> lister = make_system_dir_lister(mode);
    ScanProgress progress;
    Result<ScanMap> walked = walk_map(t.root(), progress, *listing_with(lister.get()));
    ASSERT_TRUE(walked.ok()) << walked.error();
    const std::map<std::string, uint64_t> inodes = inodes_by_path(*walked);
    EXPECT_EQ(inodes.at("a.txt"), st.st_ino);
    EXPECT_EQ(inodes.at("sub/b.txt"), st.st_ino);
    EXPECT_EQ(inodes.at("single.txt"), 0u) << "a file of one name needs no number";
    EXPECT_EQ(inodes.at("sub"), 0u) << "nor does a folder";
  }
}

// A tmpfs and a bind mount of a folder of the same file system (which shares
// its device) below the root, in a mount namespace of a child process: both are
// recorded as folders with nothing below them, and a walk rooted at one of them
// lists it.
TEST(FolderWalk, MountPointsBelowTheRootAreListedButNotEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempTree t;
  t.file("src/inside.txt", "x");
  t.dir("mnt");
  t.dir("bind");
  // The values continue from WALK_FAILED, so ENTERED is 2, MISSING 3 and ROOT_NOT_WALKED 4. The
  // message at the end of the test spells these numbers out; keep the two in step.
  enum : int { OK, NO_NAMESPACE = 77, WALK_FAILED = 1, ENTERED, MISSING, ROOT_NOT_WALKED };
  int outcome = testing::run_in_child([&]() -> int {
    // The order matters: the child first gets mounts of its own, then marks them private so that
    // nothing spreads back to the parent, and only then mounts. The mounts go with the child, so
    // the parent's TempTree later removes plain folders.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", t.at("mnt").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount(t.at("src").c_str(), t.at("bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return NO_NAMESPACE;
    }
    // Written after the mount, so the file lies on the tmpfs and the parent never sees it. It
    // gives a walk that wrongly enters mnt something to find.
    std::ofstream(t.at("mnt/on-tmpfs.txt")) << "t";
    for (StatMode mode : {StatMode::batched, StatMode::per_entry}) {
      std::shared_ptr<DirLister> lister = make_system_dir_lister(mode);
      ScanProgress progress;
      Result<ScanMap> walked = walk_map(t.root(), progress, *listing_with(lister.get()));
      if (!walked) return WALK_FAILED;
      const std::map<std::string, Seen> ours = by_path(*walked);
      for (const auto& [path, seen] : ours) {
        // The trailing slash matters: "mnt" itself must be listed, and only paths below it show
        // that the mount was entered.
        if (path.starts_with("mnt/") || path.starts_with("bind/")) {
          // Results leave the child as an exit code and a line on stderr, because a gtest failure
          // recorded in the child's memory would not reach the parent.
          std::fprintf(stderr, "entered: %s\n", path.c_str());
          return ENTERED;
        }
      }
      // src is an ordinary folder while bind shows the same contents through a mount, so
      // inside.txt has to appear under src and nowhere else.
      if (!ours.count("mnt") || !ours.at("mnt").is_dir || !ours.count("bind") || !ours.count("src/inside.txt")) {
        return MISSING;
      }
      ScanProgress inner;
      // The rule against entering mounts holds below the root only. Here the mount is the root,
      // and its file must be listed.
      Result<ScanMap> mounted = walk_map(t.at("mnt"), inner, *listing_with(lister.get()));
      if (!mounted || !by_path(*mounted).count("on-tmpfs.txt")) return ROOT_NOT_WALKED;
    }
    return OK;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(outcome, OK) << "1 walk failed, 2 a mount was entered, 3 an entry is missing, 4 a mount as root";
}

TEST(FolderWalk, LargeFolderSpansSeveralBatches) {
  TempTree t;
  // Sizes run through 0 to 6 in turn, so neighbouring files differ and a status attached to the
  // wrong name shows up in the comparison, as would an entry lost or repeated between batches.
  for (int i = 0; i < 700; ++i) t.file("big/f" + std::to_string(i), std::string(i % 7, 'x'));
  for (StatMode mode : {StatMode::batched, StatMode::per_entry}) {
    std::shared_ptr<DirLister> lister = make_system_dir_lister(mode);
    ScanProgress progress;
    Result<ScanMap> walked = walk_map(t.root(), progress, *listing_with(lister.get()));
    ASSERT_TRUE(walked.ok()) << walked.error();
    EXPECT_EQ(by_path(*walked), find_view(t.root())) << "batched " << (mode == StatMode::batched);
  }
}

// Refuses the listed folders (by path) with the given code; lists the rest for real.
class RefusingLister : public DirLister {
 public:
  // The keys are full paths and are matched exactly, so a refusal applies to that one folder and
  // not to folders below it.
  std::map<std::string, uint32_t> refuse;
  // Refused folders still answer this query as existing folders. The refusal appears only when
  // they are listed, which is how a refused root gets past the access check in FailuresOfTheRoot.
  PathQuery query_path(const std::string& path) override { return system_dir_lister().query_path(path); }
  uint32_t list(const std::string& path, bool follow, const DirEntrySink& sink) override {
    auto it = refuse.find(path);
    // Returns before the sink has seen anything, so a refused folder contributes no entries of its
    // own, though its parent's listing still names it.
    if (it != refuse.end()) return it->second;
    return system_dir_lister().list(path, follow, sink);
  }
};

// Failing to list a folder must not fail the walk or drop the folder itself: it stays as an entry
// with nothing below it, and its neighbours are walked as usual.
TEST(FolderWalk, RefusedFoldersAreCountedOnce) {
  TempTree t;
  for (const char* d : {"p1", "p2", "p3", "odd"}) t.file(std::string(d) + "/inside.txt", "x");
  t.file("open/ok.txt", "y");
  RefusingLister lister;
  for (const char* d : {"p1", "p2", "p3"}) lister.refuse[t.at(d)] = SYS_ERROR_ACCESS_DENIED;
  lister.refuse[t.at("odd")] = SYS_ERROR_GEN_FAILURE;  // passed over without a count
  std::shared_ptr<testing::RecordingLineSink> lines;
  ScanProgress progress;
  Result<ScanMap> walked = walk_map(t.root(), progress, *recording(&lister, lines));
  ASSERT_TRUE(walked.ok()) << walked.error();
  std::map<std::string, Seen> seen = by_path(*walked);
  EXPECT_EQ(seen.size(), 6u);  // the five folders and ok.txt
  EXPECT_TRUE(seen.count("p1") && seen.count("open/ok.txt"));
  EXPECT_FALSE(seen.count("p1/inside.txt"));
  // The whole recorded text is compared, so this also shows that "odd", which failed with another
  // code, left no line and was not added to the 3.
  EXPECT_EQ(lines->take(), "[" + t.root() + "] walk: 3 directories skipped (access denied)\n")
      << "one line for the three refusals";
}

TEST(FolderWalk, FailuresOfTheRoot) {
  TempTree t;
  t.file("file.txt", "x");
  t.dir("empty");
  // The refused folder does hold an entry, so the error is the same as for the empty one for a
  // different reason. Only the line about skipped folders tells the two apart, which is what
  // skipped_line checks.
  t.dir("refused/x");
  RefusingLister lister;
  lister.refuse[t.at("refused")] = SYS_ERROR_ACCESS_DENIED;
  struct Case {
    std::string root;
    std::string error;
    bool skipped_line;
  };
  const std::vector<Case> cases = {
      {t.at("missing"), "cannot access " + t.at("missing") + ": No such file or directory (os error 2)", false},
      {t.at("file.txt"), t.at("file.txt") + " is not a directory", false},
      {t.at("empty"), "walk of " + t.at("empty") + " found nothing (empty or access denied)", false},
      {t.at("refused"), "walk of " + t.at("refused") + " found nothing (empty or access denied)", true},
      // A path this system cannot name, in its own words too.
      {"relative/path", "cannot access relative/path: No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<testing::RecordingLineSink> lines;
    ScanProgress progress;
    // Calls walk_tree directly because only the error matters here. The sink is new for each case,
    // so a line from one root cannot count for the next.
    Result<ScanList> walked = walk_tree(c.root, progress, *recording(&lister, lines));
    ASSERT_FALSE(walked.ok()) << c.root;
    EXPECT_EQ(walked.error(), c.error);
    EXPECT_EQ(!lines->take().empty(), c.skipped_line) << c.root;
  }
}

TEST(FolderWalk, RootThatIsALinkToAFolderIsWalked) {
  TempTree t;
  t.file("real/a.txt", "x");
  ASSERT_EQ(symlink(t.at("real").c_str(), t.at("via").c_str()), 0);
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(t.at("via"), progress, *real_platform());
  ASSERT_TRUE(walked.ok()) << walked.error();
  // The one entry is a.txt: a link given as the root is followed, unlike links met below it, and
  // the root itself is not counted.
  EXPECT_EQ(walked->size(), 1u);
}

// A Windows-style tree in memory: folders by their long-path form.
class FakeWindowsLister : public DirLister {
 public:
  // The keys are the exact strings the walk has to ask for, so a wrong prefix or separator ends in
  // "path not found". It is filled before the walk and only read during it, so it needs no lock.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> folders;  // path -> (name, is_dir)
  std::mutex lock;
  // Written by the walk's workers, possibly several at once, hence the lock. The tests read it
  // after walk_tree has returned.
  std::set<std::string> listed;
  PathQuery query_path(const std::string& path) override {
    if (folders.count(path)) return PathQuery{0, true};
    return PathQuery{SYS_ERROR_PATH_NOT_FOUND, false};
  }
  uint32_t list(const std::string& path, bool, const DirEntrySink& sink) override {
    {
      // Held for the insertion alone, so the sink below runs without the lock and workers can hand
      // over entries side by side.
      std::lock_guard g(lock);
      listed.insert(path);
    }
    auto it = folders.find(path);
    if (it == folders.end()) return SYS_ERROR_PATH_NOT_FOUND;
    for (const auto& [name, dir] : it->second) {
      DirEntryView e;
      e.name = name;
      e.is_dir = dir;
      e.size = dir ? 0 : 10;
      sink(e);
    }
    return 0;
  }
};

// Checks the root's long form, the number of workers chosen for it, and that the walk uses that
// form for the folders below too. A drive gets 8 workers and a share written with backslashes gets
// 24.
TEST(FolderWalk, WindowsRootsUseTheLongPathForm) {
  struct Case {
    std::string root;
    std::string long_root;
    unsigned workers;
  };
  const std::vector<Case> cases = {
      {"C:", "\\\\?\\C:\\", 8},
      {"D:\\Data", "\\\\?\\D:\\Data", 8},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share", 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk_root_path(c.root), c.long_root) << c.root;
    EXPECT_EQ(walk_worker_count(c.root), c.workers) << c.root;
    FakeWindowsLister lister;
    lister.folders[c.long_root] = {{"Users", true}, {"x.txt", false}};
    // The long form of "C:" already ends in a backslash, so "Users" is joined without another. A
    // doubled separator would be a different key, and the walk would not find the folder.
    std::string users = c.long_root.back() == '\\' ? c.long_root + "Users" : c.long_root + "\\Users";
    lister.folders[users] = {{"y.txt", false}};
    ScanProgress progress;
    Result<ScanList> walked = walk_tree(c.root, progress, *listing_with(&lister));
    ASSERT_TRUE(walked.ok()) << c.root << ": " << walked.error();
    // The entries are Users, x.txt and y.txt. The third can only come from listing the subfolder
    // under its joined path.
    EXPECT_EQ(walked->size(), 3u) << c.root;
    // The sets must be equal, so this also proves that x.txt was not listed as if it were a
    // folder.
    EXPECT_EQ(lister.listed, (std::set<std::string>{c.long_root, users})) << c.root;
  }
  FakeWindowsLister lister;
  lister.folders["\\\\?\\UNC\\server\\share"] = {{"x", false}};
  ScanProgress progress;
  // The share exists in the fake under its long form, yet the walk must fail: a root written with
  // forward slashes is not turned into a share name. It also gets the 8 workers of an ordinary
  // root.
  Result<ScanList> slashes = walk_tree("//server/share", progress, *listing_with(&lister));
  ASSERT_FALSE(slashes.ok());
  EXPECT_EQ(slashes.error(), "cannot access //server/share (Win32 error 3)");
  EXPECT_EQ(walk_worker_count("//server/share"), 8u);
}

// White space before the path goes in both styles, but white space after it goes only for Windows
// paths. In the row ending in a newline the slash stays as well, because it is no longer the last
// character. Trailing separators are dropped, except that a lone "/" stays the root.
TEST(ScanRoot, NormalizeScanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\", "C:"},
      {"C:", "C:"},
      {"  D:\\Data\\\\ ", "D:\\Data"},
      {"\t/srv/data//", "/srv/data"},
      {"/srv/data/\n", "/srv/data/\n"},  // POSIX names keep white space and backslashes
      {"/w/sp ", "/w/sp "},
      {"/w/bs\\", "/w/bs\\"},
      {"/w/bs\\/", "/w/bs\\"},
      {"\u3000E:\\x\u00a0", "E:\\x"},
      {"/", "/"},
      {"//", "/"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"\\", "empty path"},
      {"   ", "empty path"},
      {"", "empty path"},
  };
  for (const auto& [input, expected] : cases) {
    Result<std::string> r = normalize_scan_path(input);
    // A result is compared as its value or its error text, so one column serves both; "empty path"
    // is the error for input with nothing left after trimming.
    EXPECT_EQ(r.ok() ? *r : r.error(), expected) << "input [" << input << "]";
  }
}

// A folder whose name ends in a blank or a backslash is its own root, never
// its neighbour without them.
TEST(ScanRoot, APosixRootIsTheFolderTyped) {
  // The temporary folder is resolved first, so that a link in its path cannot make the expected
  // and returned roots differ. The process number keeps runs at the same time apart, and the
  // removal that follows clears anything left under that name.
  const fs::path top = fs::canonical(fs::temp_directory_path()) / ("vorlisk-scan-root-" + std::to_string(::getpid()));
  fs::remove_all(top);
  // Both names of a pair exist, so trimming too much would not fail: it would quietly return the
  // neighbour. The test therefore compares the returned path and not just success.
  for (const char* name : {"sp", "sp ", "bs", "bs\\"}) fs::create_directories(top / name);
  fs::create_directories(top / "only");
  const std::pair<std::string, std::string> cases[] = {
      {"sp ", "sp "}, {"sp", "sp"}, {"bs\\", "bs\\"}, {"bs\\/", "bs\\"}, {"sp /", "sp "},
  };
  for (const auto& [typed, root] : cases) {
    Result<std::string> got = folder_scan_root((top / typed).string(), real_platform()->files());
    EXPECT_EQ(got.ok() ? *got : got.error(), (top / root).string()) << "[" << typed << "]";
  }
  EXPECT_FALSE(folder_scan_root((top / "only ").string(), real_platform()->files()).ok()) << "no folder of that name";
  fs::remove_all(top);
}

// "~" is the account's home, as a shell has it; a relative path is refused in
// words, never walked from wherever the program was started; a missing folder
// fails in the system's own words.
TEST(ScanRoot, HomeIsExpandedAndARelativePathIsRefused) {
  testing::TempDir tmp;
  // Resolved in advance so that the expected strings below match even where the temporary folder
  // is reached through a link.
  const std::string home = fs::canonical(tmp.path()).string();
  fs::create_directories(home + "/Downloads");
  const std::pair<std::string, std::string> cases[] = {
      {"~", home},
      {"~/Downloads", home + "/Downloads"},
      {" ~/Downloads/ ", home + "/Downloads"},
      {"~/missing", "cannot access " + home + "/missing (No such file or directory (os error 2))"},
      {"Downloads", "Downloads: not an absolute path"},
      {"./Downloads", "./Downloads: not an absolute path"},
      {"~other/x", "~other/x: not an absolute path"},
      {"C:", "C:"},
      {"\\\\srv\\share", "\\\\srv\\share"},
  };
  for (const auto& [typed, want] : cases) {
    // The home folder is passed in, so the result does not depend on the environment of the test
    // run. "C:" and the share are expected back as typed, without the access error that a missing
    // folder under home gets.
    Result<std::string> got = folder_scan_root(typed, real_platform()->files(), home);
    EXPECT_EQ(got.ok() ? *got : got.error(), want) << "[" << typed << "]";
  }
  // With no home there is nothing to put in place of "~", and the error has to name the path as
  // typed.
  Result<std::string> homeless = folder_scan_root("~/Downloads", real_platform()->files(), std::nullopt);
  EXPECT_EQ(homeless.ok() ? *homeless : homeless.error(), "cannot expand ~/Downloads: HOME is not set");
}

// In the fifth row E2 82 is the start of a sequence that breaks off, so both bytes are kept
// singly, as U+F7E2 and U+F782. The last row is a surrogate, which UTF-8 forbids, and becomes
// three characters. A genuine U+FFFD is valid and stays as it is. The literals are split after
// \xff because the "b" that follows would be read as another hex digit.
TEST(ScanRoot, NamesBecomeUtf8) {
  // Lossless: each byte outside valid UTF-8 becomes U+F700 + the byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff" "b", "a\xEF\x9F\xBF" "b"},
      {"a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\x9F\xA2\xEF\x9E\x82"},
      {"\xed\xa0\x80x", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80x"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(from_system_bytes(raw), expected) << ::testing::PrintToString(raw);
}

}  // namespace
}  // namespace vorlisk
