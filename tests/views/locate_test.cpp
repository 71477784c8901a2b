/*
 * Checks two lookups over indexed locations: a typed path resolved to a location and record, and
 * the search for empty folders below a path. Both run against small hand-built indexes held by a
 * Harness, where the location number given to h.add is the number that comes back in the reply.
 * Deletions and loops are made by editing the stored index after it was added. The last test
 * instead walks a real directory tree under another account, since unlistable folders come from
 * the file system's own modes.
 */
#include "views/locate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "support/unprivileged_walk.h"
#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// Four locations whose roots are easily confused: D:\Photos is a plain string prefix of
// D:\Photos2, and the POSIX one has names that differ by a trailing blank or contain a backslash.
// Frn 10 occurs in all four, so a reply is unambiguous only together with its location number.
class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    h.add(1, make_index("C:", {dir(10, ROOT_FRN, "Users"), dir(11, 10, "déjà"), file(20, 11, "notes.txt", 1),
                                dir(12, ROOT_FRN, "Old")}));
    h.add(2, make_index("D:\\Photos", {dir(10, ROOT_FRN, "x")}));
    h.add(3, make_index("D:\\Photos2", {dir(10, ROOT_FRN, "x")}));
    h.add(4, make_index("/srv/data", {dir(10, ROOT_FRN, "a b"), file(20, 10, "back\\slash", 1),
                                       dir(11, ROOT_FRN, "sp "), dir(12, ROOT_FRN, "sp")}));
    // "Old" is flagged as deleted and also taken out of by_frn, so neither the records nor the
    // number lookup offers it as a live folder.
    VolumeIndex& c = h.volumes.lock()->at(1);
    c.records[record_of(c, 12)].deleted = 1;
    c.by_frn.erase(12);
  }
  Harness h;
};

TEST_F(Locations, LocatePath) {
  struct Case {
    const char* path;
    const char* reply;  // the JSON, or the error text
  };
  // Replies are [location, frn], with null for the location's own root. On the drive, blanks
  // around the path, either slash and ASCII case are forgiven, but "DÉJÀ" does not match "déjà",
  // and a doubled separator inside the path matches nothing. "D:\Photos3" must not fall into
  // D:\Photos: a location matches up to a separator, not by leading characters. Below /srv/data a
  // backslash belongs to the name, so a trailing one makes a different name.
  const Case cases[] = {
      {"  C:\\Users\\déjà\\ ", "[1,11]"},
      {"c:/users/DÉJÀ", "folder not found in the index — it may have been deleted or moved"},
      {"c:/USERS/déjà/NOTES.TXT", "[1,20]"},
      {"C:\\", "[1,null]"},
      {"c:", "[1,null]"},
      {"D:\\Photos2\\x", "[3,10]"},
      {"D:\\Photos\\x", "[2,10]"},
      {"D:\\Photos3", "that path isn't inside any scanned location"},
      {"E:\\x", "that path isn't inside any scanned location"},
      {"C:\\Old", "folder not found in the index — it may have been deleted or moved"},
      {"C:\\Users\\\\déjà", "folder not found in the index — it may have been deleted or moved"},
      {" \t\\/ ", "enter a folder path"},
      {"/srv/data/a b/back\\slash", "[4,20]"},
      {"/srv/data/", "[4,null]"},
      {"/srv/data/sp ", "[4,11]"},  // a POSIX name keeps its blanks
      {"/srv/data/sp/", "[4,12]"},
      {"/srv/data/a b/back\\slash\\", "folder not found in the index — it may have been deleted or moved"},
  };
  for (const Case& c : cases) {
    // One string column serves both outcomes: a success is compared as JSON, a failure by its
    // error text.
    Result<LocatedPath> got = locate_path(h.volumes, c.path);
    EXPECT_EQ(got.ok() ? write_located_path_json(*got) : got.error(), c.reply) << c.path;
  }
}

// The location "/" is itself a separator, so "/home/u/" has no further slash between the location
// and its first name. It must still split into "home" and "u" and reach frn 11, while "/" alone is
// the root, hence null.
TEST(LocateRoot, ThisMachinesWholeTree) {
  Harness h;
  h.add(1, make_index("/", {dir(10, ROOT_FRN, "home"), dir(11, 10, "u")}));
  EXPECT_EQ(write_located_path_json(*locate_path(h.volumes, "/")), "[1,null]");
  EXPECT_EQ(write_located_path_json(*locate_path(h.volumes, "/home/u/")), "[1,11]");
}

// Callers dereference the result where they expect a list and call error() where they expect a
// refusal.
Result<std::vector<std::string>> empties(Harness& h, std::string_view path) {
  return find_empty_dirs(h.volumes, h.parents, path, *real_platform());
}

TEST(EmptyDirs, TopMostOnly) {
  Harness h;
  // X\A\B\C holds the only file; X\A\D has empty sub-folders of its own.
  h.add(1, make_index("X:", {dir(10, ROOT_FRN, "A"), dir(11, 10, "B"), dir(12, 11, "C"), file(20, 12, "f", 0),
                              dir(13, 10, "D"), dir(14, 13, "E"), dir(15, 14, "F"), dir(16, ROOT_FRN, "b"),
                              dir(17, ROOT_FRN, "B"), dir(18, 16, "inner"), dir(30, ROOT_FRN, "gone-file"),
                              file(31, 30, "g", 5)}));
  // With its one file deleted, "gone-file" has no live content and must be reported like a folder
  // that never held anything.
  VolumeIndex& x = h.volumes.lock()->at(1);
  x.records[record_of(x, 31)].deleted = 1;
  x.by_frn.erase(31);
  // The 0-byte file f is still a file, so C, B and A are not empty. D holds nothing but the
  // folders E and F, and it stands for both of them in the answer.
  EXPECT_EQ(*empties(h, "X:\\A"), (std::vector<std::string>{"X:\\A\\D"}));
  // The list is in byte order, with "B" before "b", and both stay because names differing in case
  // are separate folders here. "inner" is covered by its parent "b".
  EXPECT_EQ(*empties(h, "X:"), (std::vector<std::string>{"X:\\A\\D", "X:\\B", "X:\\b", "X:\\gone-file"}));
  // The folder asked about is never part of its own answer: D is empty, yet the reply starts one
  // level down with E. Forward and trailing slashes do not matter.
  EXPECT_EQ(*empties(h, "X:/A/D//"), (std::vector<std::string>{"X:\\A\\D\\E"}));
  EXPECT_TRUE(empties(h, "X:\\A\\D\\E\\F")->empty());
  EXPECT_TRUE(empties(h, "X:\\A\\B\\C\\f")->empty());  // a file: nothing below it
  // An unknown location and an unknown folder inside a known location give different errors;
  // neither comes back as an empty list.
  EXPECT_EQ(empties(h, "Y:\\A").error(), "that folder isn't in any scanned location");
  EXPECT_EQ(empties(h, "X:\\Q").error(), "folder not found in the index");
}

// Walking down ends even where the records form a loop: "back" below "loop"
// holds a second live record of "loop" itself.
TEST(EmptyDirs, LoopsEnd) {
  Harness h;
  h.add(1, make_index("X:", {dir(10, ROOT_FRN, "top"), dir(11, 10, "loop"), dir(15, 11, "back"),
                              dir(12, 12, "self")}));
  VolumeIndex& x = h.volumes.lock()->at(1);
  // The added record has frn 11 and parent 15, which gives 11 -> 15 -> 11 when walking down from
  // "top". No file is on that loop, so "loop" counts as empty once the walk has ended.
  x.push_record(IndexRecord{11, 15, 0, 0, 0, 0, 1, 0, 0, 0}, "loop-again");
  EXPECT_EQ(*empties(h, "X:\\top"), (std::vector<std::string>{"X:\\top\\loop"}));
  // "self" is its own parent and does not hang under the root, so a search from the root does not
  // list it.
  EXPECT_EQ(*empties(h, "X:"), (std::vector<std::string>{"X:\\top"}));
}

// A real tree walked as an ordinary account: "locked" (mode 000) and "wx" (mode
// 0300: enterable, not listable) hold files the walk could not see; "inside"
// holds only such a folder. Only the really empty folder is offered, whatever
// the index saw below the others, and the mark came through the cache file.
TEST(EmptyDirs, AFolderTheScanCouldNotListIsNeverOffered) {
  TempDir t;
  open_for_others(t.path());
  const std::string root = t.path() + "/loc";
  namespace fs = std::filesystem;
  for (const char* d : {"loc/locked", "loc/wx", "loc/inside/locked", "loc/empty/below"}) fs::create_directories(t.file(d));
  for (const char* f : {"loc/locked/a.txt", "loc/locked/b.txt", "loc/wx/c.txt", "loc/inside/locked/d.txt"})
    std::ofstream(t.file(f)) << "data";
  // The modes are set explicitly because create_directories is subject to the umask, which could
  // otherwise close these folders to the other account as well.
  for (const char* d : {"loc", "loc/inside", "loc/empty", "loc/empty/below"}) ::chmod(t.file(d).c_str(), 0755);
  // The account's own folders, as a user's would be.
  for (const char* d : {"loc/locked", "loc/inside/locked", "loc/wx"})
    ASSERT_EQ(::chown(t.file(d).c_str(), UNUSED_ID, UNUSED_ID), 0);
  ::chmod(t.file("loc/locked").c_str(), 0);
  ::chmod(t.file("loc/inside/locked").c_str(), 0);
  ::chmod(t.file("loc/wx").c_str(), 0300);
  Result<VolumeIndex> index = walk_as_unprivileged(root);
  // The modes must stay restrictive until the walk is done. They are opened again before the
  // checks below, which may leave the test early.
  for (const char* d : {"loc/locked", "loc/inside/locked", "loc/wx"}) ::chmod(t.file(d).c_str(), 0755);
  if (!index.ok() && ::geteuid() != 0) GTEST_SKIP() << index.error();
  ASSERT_TRUE(index.ok()) << index.error();
  // True needs a path that resolves, a live record and the flag itself; a path with no record
  // counts as not marked.
  auto marked = [&](const std::string& path) {
    std::optional<Frn> frn = find_path_frn(*index, path);
    return frn && index->find(*frn) && index->find(*frn)->unreadable;
  };
  EXPECT_TRUE(marked(root + "/locked"));
  EXPECT_TRUE(marked(root + "/wx"));
  EXPECT_TRUE(marked(root + "/inside/locked"));
  EXPECT_FALSE(marked(root + "/empty"));
  // "inside" could be listed, so it carries no mark. It must still be held back below, because its
  // one child is a folder of unknown content.
  EXPECT_FALSE(marked(root + "/inside"));
  Harness h;
  h.add(1, std::move(index).value());
  EXPECT_EQ(*empties(h, root), (std::vector<std::string>{root + "/empty"}));
  // Asking directly about an unlistable folder gives an empty list, not an error.
  EXPECT_TRUE(empties(h, root + "/locked")->empty());
}

}  // namespace
}  // namespace vorlisk
