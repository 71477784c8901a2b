/*
 * Checks how index records get their system and excluded marks, by building small in-memory trees
 * and comparing the marks of chosen records with expected ones. A tree is a list of entries, each
 * giving its own number, its parent's number and a name, with parent 5 standing for the root.
 * Exclude lists go into the fixture before an index is built; other tests call remark_index on a
 * finished index or ask insertion_marks about one new name. The later blocks reopen the same
 * unnamed namespace, so they share the fixture. Name and path predicates are tested directly,
 * without an index.
 */
#include "index/marks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "index/excludes.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::record_of;

// GoogleTest builds a new fixture for each test, so the exclude list starts empty and a test that
// never calls use_excludes expects no excluded marks.
class MarksTest : public ::testing::Test {
 protected:
  void use_excludes(std::vector<std::string> list) { excludes_ = std::move(list); }
  // Built with the list of use_excludes.
  VolumeIndex make_index(std::string root, const std::vector<testing::Entry>& entries) {
    // The lambda captures this and returns a copy of the list as it stands when called, so
    // use_excludes has to run before the index is built, and the fixture must still exist whenever
    // the callback is used.
    return testing::make_index(std::move(root), entries, METHOD_WALK, [this] { return excludes_; });
  }
  std::vector<std::string> excludes_;
  // The records are addressed by position, not by frn, so record_of translates first. The same
  // holds for excluded_of.
  static bool system_of(const VolumeIndex& index, Frn frn) {
    return index.records[record_of(index, frn)].system;
  }
  static bool excluded_of(const VolumeIndex& index, Frn frn) {
    return index.records[record_of(index, frn)].excluded;
  }
};

// Names fall into two tiers. Some, such as WINSXS or AppData, match at any depth, while others
// count only directly below the root: pagefile.sys is skipped with at_root true and kept with it
// false. Near misses such as windows2, my-winsxs and appdat rule out prefix, suffix and partial
// matching.
TEST_F(MarksTest, SkipListMatchesWholeNamesFoldingAsciiOnly) {
  struct Case {
    const char* name;
    bool at_root;
    bool skipped;
  } cases[] = {
      {"Windows", true, true},           {"windows", false, false},
      {"WINSXS", false, true},           {"AppData", false, true},
      {"node_modules", false, true},     {"Node_Modules", true, true},
      {"$Recycle.Bin", false, true},     {"System Volume Information", false, true},
      {"Windows.old", false, true},      {"pagefile.sys", true, true},
      {"pagefile.sys", false, false},    {"Program Files (x86)", true, true},
      {"$MFT", true, true},              {"$MftMirr", true, true},
      {"$Extend", true, true},           {"$boot", true, true},
      {"windows2", true, false},         {"my-winsxs", false, false},
      {"Program Files2", true, false},   {"appdat", false, false},
      {"", true, false},                 {"WİNSXS", false, false},  // dotted capital I is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_skipped_name(c.name, c.at_root), c.skipped) << c.name << " at_root=" << c.at_root;
  }
  // The explicit length of 7 keeps the trailing NUL inside the view. A comparison that stopped at
  // the NUL would see plain winsxs and wrongly match.
  EXPECT_FALSE(is_skipped_name(std::string_view("winsxs\0", 7), false));
}

TEST_F(MarksTest, SystemMarksReachEverythingBelow) {
  // Folder 21 is named windows but lies below Users, so the root tier passes it over and its file
  // 22 stays unmarked. Its child 25, node_modules, matches at any depth and passes the mark on to
  // 26.
  VolumeIndex index = make_index(
      "C:", {dir(10, 5, "Windows"), dir(11, 10, "System32"), file(12, 11, "kernel32.dll"),
             dir(20, 5, "Users"), dir(21, 20, "windows"), file(22, 21, "a.txt"),
             dir(23, 20, "AppData"), file(24, 23, "b.txt"), dir(25, 21, "node_modules"),
             file(26, 25, "index.js"), file(27, 5, "pagefile.sys"), dir(28, 5, "windows2"),
             dir(29, 20, "my-winsxs"), dir(30, 5, "Program Files2")});
  for (Frn frn : {10, 11, 12, 23, 24, 25, 26, 27}) EXPECT_TRUE(system_of(index, frn)) << frn;
  for (Frn frn : {20, 21, 22, 28, 29, 30}) EXPECT_FALSE(system_of(index, frn)) << frn;
  for (const IndexRecord& r : index.records) EXPECT_FALSE(r.excluded);
}

// Folder indexes apply the root tier to the entries directly below the folder.
TEST_F(MarksTest, RootTierAppliesBelowAFolderRoot) {
  VolumeIndex index = make_index("/srv/backup", {dir(100, 5, "Windows"), dir(101, 100, "Windows")});
  EXPECT_TRUE(system_of(index, 100));
  // The inner Windows folder is not directly below the root, so its name alone would not mark it;
  // it gets the mark from its parent 100.
  EXPECT_TRUE(system_of(index, 101));
}

TEST_F(MarksTest, ExcludeEntriesMarkTheNamedFolderAndBelow) {
  const std::vector<testing::Entry> tree = {
      dir(10, 5, "Temp"),    dir(11, 10, "build"),   file(12, 11, "out.o"),
      dir(20, 5, "Users"),   dir(21, 20, "Temp"),    file(22, 21, "x"),
      file(30, 5, "notes"),  dir(40, 5, "Data")};
  struct Case {
    const char* label;
    std::vector<std::string> excludes;
    std::vector<Frn> marked;
  } cases[] = {
      {"folder below the root", {"c:\\temp"}, {10, 11, 12}},
      {"typed with slashes", {"c:/temp/build"}, {11, 12}},
      {"trailing separators", {"c:\\users\\temp\\\\"}, {21, 22}},
      {"the root itself", {"c:\\"}, {}},
      {"root plus one character", {"c:x"}, {}},
      {"a file", {"c:\\notes"}, {}},
      {"a missing folder", {"c:\\temp\\nothing"}, {}},
      {"another index", {"d:\\temp"}, {}},
      {"two entries", {"c:\\data", "c:\\users"}, {20, 21, 22, 40}},
  };
  for (const Case& c : cases) {
    use_excludes(c.excludes);
    // A new index for each case keeps the marks of one exclude list from reaching the next.
    VolumeIndex index = make_index("C:", tree);
    for (const testing::Entry& e : tree) {
      const bool expected = std::find(c.marked.begin(), c.marked.end(), e.frn) != c.marked.end();
      EXPECT_EQ(excluded_of(index, e.frn), expected) << c.label << ": frn " << e.frn;
      // None of these names is a system name, so this also shows that excluding a folder leaves
      // the system mark alone.
      EXPECT_FALSE(system_of(index, e.frn)) << c.label;
    }
  }
}

TEST_F(MarksTest, PosixRootsSplitAtSlashOnly) {
  // The first entry ends in a single name that contains a backslash. It must mark folder 10,
  // called a\b, and not folder 14, which is b inside a.
  use_excludes({"/data/a\\b", "/data/c/d"});
  VolumeIndex index = make_index("/data", {dir(10, 5, "a\\b"), dir(11, 5, "c"), dir(12, 11, "d"),
                                           dir(13, 5, "a"), dir(14, 13, "b")});
  EXPECT_TRUE(excluded_of(index, 10));
  EXPECT_TRUE(excluded_of(index, 12));
  EXPECT_FALSE(excluded_of(index, 14));
}

TEST_F(MarksTest, RemarkingRecomputesEveryRecordIncludingTombstones) {
  use_excludes({"c:\\temp"});
  VolumeIndex index = make_index("C:", {dir(10, 5, "Temp"), file(11, 10, "a"), file(12, 10, "b")});
  // Setting deleted by hand turns the record into a tombstone that stays in the records, so the
  // loops below visit it as well.
  index.records[record_of(index, 12)].deleted = 1;
  // The mark has to be present first, or the clearing checked next would prove nothing.
  ASSERT_TRUE(excluded_of(index, 11));
  remark_index(index, {});
  for (const IndexRecord& r : index.records) EXPECT_FALSE(r.excluded) << r.frn;
  remark_index(index, {"c:\\temp"});
  // All three entries lie at or below c:\temp, so one value can be demanded of the whole list, the
  // tombstone included.
  for (const IndexRecord& r : index.records) EXPECT_TRUE(r.excluded) << r.frn;
}

TEST_F(MarksTest, InsertionRule) {
  VolumeIndex index = make_index("C:", {dir(10, 5, "Windows"), dir(20, 5, "Temp"),
                                        dir(30, 5, "Users"), dir(31, 30, "Docs")});
  const std::vector<std::string> excludes = {"c:\\temp", "c:\\users\\docs\\build", "c:/users/new"};
  // The index was built with no excludes, so this call is what puts the excluded mark on Temp. The
  // case below folder 20 relies on that mark, since the new file's own path is not in the list.
  remark_index(index, excludes);
  struct Case {
    const char* label;
    Frn parent;
    const char* name;
    bool is_dir;
    // The first value is the system mark and the second the excluded mark.
    RecordMarks marks;
  } cases[] = {
      {"below a system folder", 10, "anything", false, {true, false}},
      {"skipped name at the root", 5, "pagefile.sys", false, {true, false}},
      {"root tier below the root", 30, "windows", true, {false, false}},
      {"below an excluded folder", 20, "file.txt", false, {false, true}},
      {"exact lower-cased path", 31, "Build", true, {false, true}},
      {"a file of that path", 31, "build", false, {false, false}},
      {"entry typed with slashes", 30, "New", true, {false, false}},
      {"missing parent", 999, "AppData", true, {true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insertion_marks(index, c.parent, c.name, c.is_dir, excludes), c.marks) << c.label;
  }
}

// A chain deeper than the walk limit: marks stay bounded and the folders near
// the system folder inherit its mark.
TEST_F(MarksTest, DeepChainsAreBounded) {
  // The chain holds 400 nested folders, 1000 to 1399, where folder 1000 + n is named zn and its
  // parent is 999 + n. No z name is a system name, so a mark on one can only be inherited.
  std::vector<testing::Entry> entries = {dir(1000, 5, "Windows")};
  for (Frn level = 1; level < 400; ++level) {
    entries.push_back(dir(1000 + level, 999 + level, "z" + std::to_string(level)));
  }
  VolumeIndex index = make_index("C:", entries);
  EXPECT_TRUE(system_of(index, 1000));
  EXPECT_TRUE(system_of(index, 1001));
  // This folder lies 100 levels below Windows. Nothing is asked of the deeper ones, because the
  // walk has a limit.
  EXPECT_TRUE(system_of(index, 1100));
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// Under a Windows root an exclude and the names meet in their full lower case,
// non-ASCII capitals included; under a POSIX root names are bytes, so an entry
// names exactly the folder spelt like it.
TEST_F(MarksTest, ExcludesFollowTheNameRulesOfTheRoot) {
  // The names are UTF-8 bytes written as hex escapes. A hex escape takes in every hex digit that
  // follows, so the literal is split before 3017 to end the escape. Folders 30 and 40 differ only
  // in case and would fold to one path under a Windows root, so only the POSIX cases name them.
  const std::vector<testing::Entry> tree = {
      dir(10, 5, "\xC3\x86r\xC3\xB8_2558"), file(11, 10, "a"),                      // Ærø_2558
      dir(20, 5, "\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2" "3017"), file(21, 20, "b"),  // ОТЧЁТ3017
      dir(30, 5, "CaseDir"), file(31, 30, "c"),
      dir(40, 5, "casedir"), file(41, 40, "d")};
  struct Case {
    const char* label;
    const char* root;
    std::vector<std::string> excludes;
    std::vector<Frn> marked;
  } cases[] = {
      {"windows: stored lower case, latin capitals", "C:", {"c:\\\xC3\xA6r\xC3\xB8_2558"}, {10, 11}},
      {"windows: stored lower case, cyrillic capitals", "C:",
       {"c:\\\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82" "3017"}, {20, 21}},
      {"windows: an entry with capitals folds the same way", "C:", {"C:\\\xC3\x86R\xC3\x98_2558"}, {10, 11}},
      {"posix: exact name", "/data", {"/data/CaseDir"}, {30, 31}},
      {"posix: the sibling in other case", "/data", {"/data/casedir"}, {40, 41}},
      {"posix: non-ascii capitals as typed", "/data", {"/data/\xC3\x86r\xC3\xB8_2558"}, {10, 11}},
      {"posix: a lower-cased entry names no folder spelt otherwise", "/data", {"/data/\xC3\xA6r\xC3\xB8_2558"}, {}},
      {"posix: the root compares exactly", "/data", {"/DATA/CaseDir"}, {}},
  };
  for (const Case& c : cases) {
    use_excludes(c.excludes);
    VolumeIndex index = make_index(c.root, tree);
    for (const testing::Entry& e : tree) {
      const bool expected = std::find(c.marked.begin(), c.marked.end(), e.frn) != c.marked.end();
      EXPECT_EQ(excluded_of(index, e.frn), expected) << c.label << ": frn " << e.frn;
    }
  }
}

TEST_F(MarksTest, InsertionRuleFollowsTheRoot) {
  VolumeIndex posix = make_index("/data", {dir(10, 5, "Docs")});
  EXPECT_TRUE(insertion_marks(posix, 10, "Build", true, {"/data/Docs/Build"}).excluded);
  EXPECT_FALSE(insertion_marks(posix, 10, "Build", true, {"/data/docs/build"}).excluded);
  VolumeIndex windows = make_index("C:", {dir(10, 5, "Docs")});
  // Exclude paths fold non-ASCII capitals too, unlike the skip list, which folds ASCII only.
  EXPECT_TRUE(insertion_marks(windows, 10, "\xC3\x86R\xC3\x98", true, {"c:\\docs\\\xC3\xA6r\xC3\xB8"}).excluded);
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// Under a POSIX root the system areas are those of this system: the folders at
// its own paths (/usr, /var/lib, /var/cache, ...) wherever the root lies above
// them, and cache, trash and package folders anywhere. A folder of the same name
// elsewhere stays visible.
TEST_F(MarksTest, PosixRootsMarkTheSystemAreasOfThisSystem) {
  // The tree repeats names in places where they must not count: usr and lib below /home/ann, Trash
  // below proj, and lib below /srv/var. Folder 20, /var itself, stays unmarked although its
  // children lib and cache are marked.
  const std::vector<testing::Entry> whole = {
      dir(10, 5, "usr"),       dir(11, 10, "lib"),          file(12, 11, "libc.so.6"),
      dir(20, 5, "var"),       dir(21, 20, "lib"),          dir(22, 20, "cache"),
      dir(23, 20, "log"),      file(24, 23, "syslog"),      dir(30, 5, "home"),
      dir(31, 30, "ann"),      dir(32, 31, ".cache"),       file(33, 32, "thumb.png"),
      dir(34, 31, "usr"),      dir(35, 31, "proj"),         dir(36, 35, "node_modules"),
      dir(37, 31, ".local"),   dir(38, 37, "share"),        dir(39, 38, "Trash"),
      dir(40, 31, "lib"),      dir(41, 5, ".Trash-1000"),   dir(42, 35, "Trash"),
      dir(43, 5, "boot"),      file(44, 43, "vmlinuz"),     dir(45, 5, "srv"),
      dir(46, 45, "var"),      dir(47, 46, "lib")};
  struct Case {
    const char* root;
    std::vector<testing::Entry> entries;
    std::vector<Frn> system;
  } cases[] = {
      {"/", whole, {10, 11, 12, 21, 22, 32, 33, 36, 39, 41, 43, 44}},
      // the same tree one level down: /var/lib is "lib" below the root "/var"
      {"/var", {dir(21, 5, "lib"), file(25, 21, "dpkg"), dir(22, 5, "cache"), dir(23, 5, "log")}, {21, 25, 22}},
      // a root inside a system area is the user's own choice: nothing above it counts
      {"/usr", {dir(11, 5, "lib"), dir(13, 5, "share")}, {}},
      {"/home/ann", {dir(34, 5, "usr"), dir(32, 5, ".cache"), dir(40, 5, "lib")}, {32}},
  };
  for (const Case& c : cases) {
    VolumeIndex index = make_index(c.root, c.entries);
    for (const testing::Entry& e : c.entries) {
      const bool expected = std::find(c.system.begin(), c.system.end(), e.frn) != c.system.end();
      EXPECT_EQ(system_of(index, e.frn), expected) << c.root << ": frn " << e.frn << " " << e.name;
    }
    // a live change that adds the same records marks them the same way
    for (const testing::Entry& e : c.entries) {
      const bool expected = std::find(c.system.begin(), c.system.end(), e.frn) != c.system.end();
      // The index already holds these entries, so the parent's mark and path can be found in it.
      // Frn 12 inherits from folder 11, while frn 21 has to be recognised as /var/lib although its
      // parent var carries no mark.
      EXPECT_EQ(insertion_marks(index, e.parent, e.name, e.is_dir, {}).system, expected)
          << c.root << ": inserted frn " << e.frn << " " << e.name;
    }
  }
  // Windows roots keep their own rules: none of these names marks anything there
  VolumeIndex windows = make_index("C:", {dir(10, 5, "usr"), dir(20, 5, "var"), dir(21, 20, "lib"), dir(32, 5, ".cache")});
  for (Frn frn : {10, 20, 21, 32}) EXPECT_FALSE(system_of(windows, frn)) << frn;
}

// Only paths inside a trash count, so the trash folder itself gives false here even though the
// index marks it as system. The suffix after .Trash- and the folder below .Trash must be numeric:
// 1000 passes, while x, an empty suffix and notes do not. A path with backslashes does not match.
TEST(Marks, InATrash) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.local/share/Trash/files/thesis.pdf", true},
      {"/home/u/.local/share/Trash/info/thesis.pdf.trashinfo", true},
      {"/home/u/.local/share/Trash", false},  // the trash folder itself
      {"/home/u/.local/share/Trashy/files/a", false},
      {"/home/u/local/share/Trash/files/a", false},
      {"/media/usb/.Trash-1000/files/a.jpg", true},
      {"/media/usb/.Trash-1000", false},
      {"/media/usb/.Trash-x/files/a.jpg", false},
      {"/media/usb/.Trash-/files/a.jpg", false},
      {"/media/usb/.Trash/1000/files/a.jpg", true},
      {"/media/usb/.Trash/1000", false},
      {"/media/usb/.Trash/notes/a.jpg", false},
      {"/home/u/docs/thesis.pdf", false},
      {"C:\\.Trash-0\\a", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(in_a_trash(path), inside) << path;
}

}  // namespace
}  // namespace vorlisk
