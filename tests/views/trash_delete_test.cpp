/*
 * Drives delete_paths on two levels: over hand-built indexes with a fake trash, and over a scanned
 * tree on disk whose items go to the trash of a temporary XDG_DATA_HOME. Both fixtures fill a
 * harness with volumes in SetUp, and their run method hands that map to delete_paths, which moves
 * the items and drops their records. The tests then compare the reply, the trash and the index,
 * which must agree. Two more tests call remove_paths_from_index directly, for records that form a
 * loop and for a location whose root is a single slash.
 */
#include "platform/desktop_session.h"
#include "views/trash_delete.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scan/drive_scan.h"
#include "support/temp_dir.h"
#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// C:\Data\old.txt (40), C:\Data\déjà\x (8), C:\Data\déjà\y\z (2), C:\keep (1); D:\Photos2\x; D:\Photos\x.
class Deletion : public ::testing::Test {
 protected:
  // A test may call SetUp again for fresh records, since add replaces the index held under the
  // same number. The moved list and the emptied count are not reset by it.
  void SetUp() override {
    h.add(1, make_index("C:", {dir(10, ROOT_FRN, "Data"), file(20, 10, "old.txt", 40), dir(11, 10, "déjà"),
                                file(21, 11, "x", 8), dir(12, 11, "y"), file(22, 12, "z", 2),
                                file(23, ROOT_FRN, "keep", 1)}));
    // The two roots share the text D:\Photos and both hold a file with frn 20, so a location
    // chosen by bare text prefix would drop the record of the wrong volume.
    h.add(2, make_index("D:\\Photos", {file(20, ROOT_FRN, "x", 3)}));
    h.add(3, make_index("D:\\Photos2", {file(20, ROOT_FRN, "x", 4)}));
  }

  Result<uint64_t> run(std::vector<std::string> paths) {
    return delete_paths(h.volumes, paths, platform, [this] { ++emptied; });
  }
  const VolumeIndex& vol(uint32_t id) { return h.volumes.lock()->at(id); }
  bool live(uint32_t id, Frn frn) { return vol(id).find(frn) != nullptr; }

  Harness h;
  // A trash that takes every path but those it was told to refuse.
  struct FakeTrash final : LinuxDesktopSession {
    // Mutable because move_to_trash is const in the interface and still has to record what it was
    // given.
    mutable std::vector<std::string> moved;
    std::vector<std::string> refuse;
    // A refused path is not recorded in moved. Its error starts with the path, and delete_paths
    // puts that text at the end of its own reply.
    Result<TrashedItem> move_to_trash(const TrashRequest& item) const override {
      const std::string& p = item.path;
      if (std::find(refuse.begin(), refuse.end(), p) != refuse.end()) return make_error(p + ": Permission denied");
      moved.push_back(p);
      return TrashedItem{};
    }
  };
  // Declared before platform, moved and refuse, since members are initialised in order of
  // declaration and those three are made from it.
  std::shared_ptr<FakeTrash> trash = std::make_shared<FakeTrash>();
  const LinuxPlatform platform{PlatformSeams{.desktop = trash}};
  std::vector<std::string>& moved = trash->moved;
  std::vector<std::string>& refuse = trash->refuse;  // paths the fake trash will not take
  // Calls of the callback that run passes in: one for a request that moved something, none for a
  // request that was refused, was empty or moved nothing.
  int emptied = 0;
};

TEST_F(Deletion, RefusesTheWholeRequest) {
  // The first case gives its length, 11, so that the string keeps the NUL and the b after it; made
  // from the literal alone it would end at C:\Data\a. The question mark in /srv/fil? is not what
  // refuses that path: the reply names the missing location, as wildcards are refused for the
  // Windows form of a path.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("C:\\Data\\a\0b", 11), "delete refused: a path holds a NUL character — nothing was moved to the trash"},
      {"C:\\Data\\*.txt", "delete refused: C:\\Data\\*.txt holds a wildcard character — nothing was moved to the trash"},
      {"/srv/fil?", "delete refused: /srv/fil? is outside every scanned location — nothing was moved to the trash"},
      {"E:\\x", "delete refused: E:\\x is outside every scanned location — nothing was moved to the trash"},
      {"D:\\Photos3\\x", "delete refused: D:\\Photos3\\x is outside every scanned location — nothing was moved to the trash"},
      {"Data\\old.txt", "delete refused: Data\\old.txt is not an absolute path — nothing was moved to the trash"},
      {"C:", "delete refused: C: is not an absolute path — nothing was moved to the trash"},
      {"", "delete refused:  is not an absolute path — nothing was moved to the trash"},
      {"c:/", "delete refused: c:/ is a scanned location — remove the location instead; nothing was moved to the trash"},
      {"D:\\Photos\\", "delete refused: D:\\Photos\\ is a scanned location — remove the location instead; nothing was moved to the trash"},
  };
  for (const auto& [bad, text] : cases) {
    // The good path stands first, so a deletion that checked each path just before moving it would
    // already have moved old.txt when it met the bad one.
    Result<uint64_t> got = run({"C:\\Data\\old.txt", bad});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), text);
  }
  // Looked at after all the cases, so one move in any of them shows here.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(emptied, 0);
  EXPECT_TRUE(live(1, 20));
  // An empty request is no error: it answers 0 and leaves the results as they are.
  EXPECT_EQ(*run({}), 0u);
  EXPECT_EQ(emptied, 0);
}

// The volume starts with 4 files of 40 + 8 + 2 + 1 = 51 bytes. Without old.txt 3 files and 11
// bytes remain, 10 of them below Data, so the totals of the parent and of the root must both go
// down by 40.
TEST_F(Deletion, FileUpdatesCountsAndTotals) {
  EXPECT_EQ(*run({"C:\\Data\\old.txt"}), 1u);
  EXPECT_EQ(moved, (std::vector<std::string>{"C:\\Data\\old.txt"}));
  EXPECT_FALSE(live(1, 20));
  EXPECT_TRUE(vol(1).records[record_of(vol(1), 21)].deleted == 0);
  EXPECT_EQ(vol(1).files, 3u);
  EXPECT_EQ(vol(1).total_bytes, 11u);
  EXPECT_EQ(vol(1).folder_bytes(10), 10u);
  EXPECT_EQ(vol(1).folder_bytes(ROOT_FRN), 11u);
  EXPECT_EQ(emptied, 1);
}

// The answer counts the paths asked for, not the records dropped: one path here takes two folders
// and two files along. The path also mixes case, uses forward slashes and ends in one, and still
// finds the entry.
TEST_F(Deletion, FolderTakesItsSubtreeAndCountsOnce) {
  EXPECT_EQ(*run({"c:/DATA/DÉJÀ/"}), 1u);  // non-ASCII letters match in either case below the root
  for (Frn f : {11, 12, 21, 22}) EXPECT_FALSE(live(1, f)) << f;
  // Of Data, déjà and y only Data is left.
  EXPECT_EQ(vol(1).dirs, 1u);
  EXPECT_EQ(vol(1).folder_bytes(10), 40u);
  // The byte total kept for a dropped folder has to go too, or a stale entry would outlive its
  // record.
  EXPECT_FALSE(vol(1).dir_bytes.contains(11));
}

// The count comes from the index and not from the trash. A path inside a location that has no live
// record is still handed to the trash, but adds 0.
TEST_F(Deletion, WhatCounts) {
  struct Case {
    std::vector<std::string> paths;
    uint64_t count;
  };
  const Case cases[] = {
      {{"C:\\keep", "C:\\keep"}, 2},          // twice named, twice counted
      {{"C:\\Data\\\\old.txt"}, 0},            // a doubled separator names nothing
      {{"C:\\nothing"}, 0},
      {{"D:\\Photos2\\x"}, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from full indexes; otherwise a record dropped by an earlier case would
    // change the count of a later one.
    SetUp();
    moved.clear();
    EXPECT_EQ(*run(c.paths), c.count) << c.paths[0];
    EXPECT_EQ(moved.size(), 1u) << "the trash takes every path: " << c.paths[0];
  }
  SetUp();
  EXPECT_EQ(*run({"D:\\Photos2\\x"}), 1u);
  EXPECT_TRUE(live(2, 20));  // D:\Photos2\x leaves D:\Photos alone
  EXPECT_FALSE(live(3, 20));
  SetUp();
  moved.clear();
  EXPECT_EQ(*run({"C:\\keep", "C:\\keep"}), 2u);
  EXPECT_EQ(moved.size(), 1u);  // moved once
  EXPECT_TRUE(live(1, 10));
  EXPECT_EQ(*run({"C:\\keep"}), 0u);  // gone from the index already
}

// Items are moved one by one once the request has passed its checks, so a failure in one does not
// undo another. The reply is an error, yet keep has left the index and the results are emptied,
// since something did move.
TEST_F(Deletion, WhatCannotBeMovedStays) {
  refuse = {"C:\\Data\\old.txt"};
  Result<uint64_t> got = run({"C:\\keep", "C:\\Data\\old.txt"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "1 of 2 items could not be moved to the trash and were left in place: C:\\Data\\old.txt: Permission denied");
  EXPECT_TRUE(live(1, 20));
  EXPECT_FALSE(live(1, 23));
  EXPECT_EQ(emptied, 1);
  // nothing moved: the results are not emptied
  got = run({"C:\\Data\\old.txt"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(live(1, 20));
  EXPECT_EQ(emptied, 1);
}

// Removing a folder whose records loop back on themselves ends.
TEST(DeletionIndex, LoopedRecordsEnd) {
  // Folder 10 holds 11, and the record pushed next puts 10 below 11 again. A walk down the
  // children that did not note what it had already dropped would go round for ever.
  VolumeIndex index = make_index("X:", {dir(10, ROOT_FRN, "top"), dir(11, 10, "loop"), file(20, 11, "f", 6)});
  index.push_record(IndexRecord{10, 11, 0, 0, 0, 0, 1, 0, 0, 0}, "top-again");
  std::vector<std::string> paths{"X:\\top"};
  EXPECT_EQ(remove_paths_from_index(index, paths), 1u);
  // Both records with frn 10 must be marked, not just the one that a lookup by frn finds.
  for (const IndexRecord& r : index.records) EXPECT_TRUE(r.deleted) << r.frn;
  // The file is subtracted once although the loop leads to it again; a second subtraction would
  // take these unsigned totals below zero and wrap them.
  EXPECT_EQ(index.files, 0u);
  EXPECT_EQ(index.total_bytes, 0u);
  EXPECT_TRUE(index.dir_bytes.empty());
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// The root is itself the separator, so the rest of a path follows it directly, unlike below C: or
// /srv. The path / names the location and no entry in it, so it adds nothing to the count of 1.
TEST(DeletionIndex, TheWholeMachineAsALocation) {
  VolumeIndex index = testing::make_index("/", {testing::dir(10, ROOT_FRN, "home"), testing::file(20, 10, "f", 6)});
  std::vector<std::string> paths{"/home/f", "/"};
  EXPECT_EQ(remove_paths_from_index(index, paths), 1u);
  EXPECT_EQ(index.files, 0u);
}

namespace fs = std::filesystem;

// Deletion of real items of a scanned tree into the real freedesktop.org trash
// of a temporary XDG_DATA_HOME.
class RealTrash : public ::testing::Test {
 protected:
  // The tree is finished before the scan at the end, because the index holds what was on disk at
  // that moment. The trash and the outside folder are beside loc, not in it, so the scan does not
  // list them.
  void SetUp() override {
    // Made canonical so that the paths built from it are already resolved, even where the
    // temporary folder is reached through a link.
    base = fs::canonical(tmp.path());
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text getenv returned. An empty optional means
    // the variable was not set, and TearDown then unsets it.
    saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    loc = base / "loc";
    fs::create_directories(loc / "dir" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(loc / "dir" / "in.txt") << "in";
    std::ofstream(loc / "dir" / "sub" / "deep.txt") << "deep";
    std::ofstream(loc / "what?.txt") << "?";
    std::ofstream(loc / "star*.txt") << "*";
    std::ofstream(loc / "plain.txt") << "plain";
    std::ofstream(base / "outside" / "secret.txt") << "secret";
    std::ofstream(loc / "twice.txt") << "twice";
    fs::create_directories(loc / "swap");
    std::ofstream(loc / "swap" / "old.txt") << "old";
    // One link leads out of the location and the next stays in it: a path through the first is
    // refused, a path through the second is followed.
    fs::create_directory_symlink(base / "outside", loc / "linkout");
    fs::create_directory_symlink(loc / "dir" / "sub", loc / "link_to_sub");
    fs::create_symlink("/dev/null", loc / "null-link");
    ASSERT_EQ(::mkfifo((loc / "fifo").c_str(), 0600), 0);
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (loc / "sock").string();
    // Strictly less, so that a zero byte of the cleared address is left after the copied path to
    // end it.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A character device of its own (the null device's numbers), where the
    // process may make one.
    device = ::mknod((loc / "chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(loc.string(), progress);
    ASSERT_TRUE(index.ok()) << index.error();
    h.add(1, std::move(index).value());
  }
  // GoogleTest runs this even after a failed assertion in SetUp, so the socket may not have been
  // opened yet.
  void TearDown() override {
    if (socket_fd >= 0) ::close(socket_fd);
    if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
  }
  Result<uint64_t> run(const std::vector<std::string>& paths) {
    return delete_paths(h.volumes, paths, *real_platform(), [] {});
  }
  std::string at(const char* name) const { return (loc / name).string(); }
  fs::path trashed(const char* name) const { return base / "xdg" / "Trash" / "files" / name; }
  // Asks the index and not the disk, so a test can tell an item that was moved from an entry that
  // was dropped.
  bool live(const char* name) {
    const std::string path = at(name);
    // The guard has a name so that the lock lasts while the index is searched.
    auto volumes = h.volumes.lock();
    return find_path_frn(volumes->at(1), path).has_value();
  }

  TempDir tmp;
  fs::path base, loc;
  std::optional<std::string> saved;
  int socket_fd = -1;
  bool device = false;
  Harness h;
};

TEST_F(RealTrash, AFolderAndAFileInsideItBothCountAsMoved) {
  const uint64_t files = h.volumes.lock()->at(1).files;
  // The folder comes first, so the two files inside it have left their places by the time their
  // turn comes. They count as moved with it and get no trash entry of their own.
  Result<uint64_t> got = run({at("dir"), at("dir/sub/deep.txt"), at("dir/in.txt")});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 3u);
  EXPECT_FALSE(fs::exists(loc / "dir"));
  EXPECT_TRUE(fs::exists(trashed("dir") / "sub" / "deep.txt"));
  EXPECT_FALSE(fs::exists(trashed("deep.txt")));
  EXPECT_FALSE(live("dir"));
  EXPECT_FALSE(live("dir/in.txt"));
  EXPECT_EQ(h.volumes.lock()->at(1).files, files - 2) << "each file dropped once";
}

TEST_F(RealTrash, WildcardCharactersArePlainInPosixNames) {
  Result<uint64_t> got = run({at("what?.txt"), at("star*.txt")});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 2u);
  EXPECT_TRUE(fs::exists(trashed("what?.txt")));
  EXPECT_TRUE(fs::exists(trashed("star*.txt")));
  EXPECT_TRUE(fs::exists(loc / "plain.txt"));
}

TEST_F(RealTrash, OnlyFilesFoldersAndLinksOfTheLocationsMove) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // empty: moved
  };
  const std::string outside = "is outside every scanned location — nothing was moved to the trash";
  const std::string one = "1 of 1 items could not be moved to the trash and were left in place: ";
  // There are two kinds of failure. A path that resolves outside the locations refuses the whole
  // request before any move, so plain.txt stays although it was named first. A FIFO, socket or
  // device inside a location passes that check and fails as a single item.
  std::vector<Case> cases = {
      {{(base / "outside" / "secret.txt").string()}, "delete refused: " + (base / "outside" / "secret.txt").string() + " " + outside},
      {{at("plain.txt"), at("linkout/secret.txt")}, "delete refused: " + at("linkout/secret.txt") + " " + outside},
      {{at("fifo")}, one + at("fifo") + ": is a FIFO — it cannot go to the trash"},
      {{at("sock")}, one + at("sock") + ": is a socket — it cannot go to the trash"},
      {{at("null-link")}, ""},  // the link itself goes, never what it names
  };
  if (device) cases.push_back({{at("chardev")}, one + at("chardev") + ": is a device — it cannot go to the trash"});
  for (const Case& c : cases) {
    Result<uint64_t> got = run(c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.paths[0] << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << c.paths[0];
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_TRUE(fs::exists(base / "outside" / "secret.txt"));
  EXPECT_TRUE(fs::exists(loc / "plain.txt"));
  // Read with symlink_status, which looks at the item itself; status would follow a link and
  // describe its target.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(loc / "fifo")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(loc / "sock")));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(loc / "chardev")));
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trashed("null-link"))));
  EXPECT_TRUE(fs::is_character_file(fs::status("/dev/null")));
  // An item that was left in place keeps its entry in the index.
  EXPECT_TRUE(live("fifo"));
  EXPECT_FALSE(live("null-link"));
}

// A location's root, and a folder that holds one, go only by removing the
// location: the request is refused with nothing moved.
TEST_F(RealTrash, ALocationsRootIsRefused) {
  ScanProgress progress;
  Result<VolumeIndex> inner = scan_folder_index(at("dir/sub"), progress);
  ASSERT_TRUE(inner.ok()) << inner.error();
  // The second location lies inside the first, so dir is a plain folder of volume 1 and at the
  // same time holds the root of volume 2.
  h.add(2, std::move(inner).value());
  const std::string instead = " — remove the location instead; nothing was moved to the trash";
  // Each path is compared as it resolves but quoted as it was given: dir/.. is recognised as the
  // root of the location, and the reply still says dir/..
  const std::pair<std::string, std::string> cases[] = {
      {loc.string(), loc.string() + " is a scanned location"},
      {loc.string() + "/", loc.string() + "/ is a scanned location"},
      {at("dir/.."), at("dir/..") + " is a scanned location"},
      {at("dir/sub"), at("dir/sub") + " is a scanned location"},
      {at("dir"), at("dir") + " holds the scanned location " + at("dir/sub")},
  };
  for (const auto& [path, why] : cases) {
    Result<uint64_t> got = run({at("plain.txt"), path});
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error(), "delete refused: " + why + instead);
  }
  EXPECT_TRUE(fs::exists(loc / "plain.txt"));
  EXPECT_TRUE(fs::exists(loc / "dir" / "sub" / "deep.txt"));
  // Not even the folders of the trash were made, so the request ended before the first move was
  // begun.
  EXPECT_FALSE(fs::exists(base / "xdg" / "Trash" / "files"));
  EXPECT_TRUE(live("plain.txt"));
}

// A path through a symbolic link moves what the link leads to, and the index
// drops that entry; two spellings of one path move it once and count as moved.
TEST_F(RealTrash, PathsAreTakenAsTheyResolve) {
  fs::remove_all(loc / "swap");
  fs::create_directory_symlink(loc / "dir", loc / "swap");  // a folder swapped for a link since the scan
  const uint64_t files = h.volumes.lock()->at(1).files;
  // Four paths name three files: the last two are the same twice.txt. All four count, while the
  // file total goes down by 3.
  Result<uint64_t> got = run({at("link_to_sub/deep.txt"), at("swap/in.txt"), at("twice.txt"), at("dir/../twice.txt")});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 4u);
  EXPECT_TRUE(fs::exists(trashed("deep.txt")));
  EXPECT_TRUE(fs::exists(trashed("in.txt")));
  EXPECT_TRUE(fs::exists(trashed("twice.txt")));
  // A second move of the same file would have needed another name in the trash.
  EXPECT_FALSE(fs::exists(trashed("twice.txt.2")));
  EXPECT_FALSE(live("dir/sub/deep.txt"));
  EXPECT_FALSE(live("dir/in.txt"));
  EXPECT_FALSE(live("twice.txt"));
  EXPECT_TRUE(live("swap/old.txt")) << "nothing of the old folder moved";
  EXPECT_EQ(h.volumes.lock()->at(1).files, files - 3);
}

// The null device of this machine is in no scanned location: refused, untouched.
TEST_F(RealTrash, TheNullDeviceIsNeverMoved) {
  // The second spelling has a doubled and a trailing slash; it must reach the same refusal, with
  // the text quoted as given.
  for (const std::string& target : {std::string("/dev/null"), std::string("/dev//null/")}) {
    Result<uint64_t> got = run({at("plain.txt"), target});
    ASSERT_FALSE(got.ok()) << target;
    EXPECT_EQ(got.error(), "delete refused: " + target + " is outside every scanned location — nothing was moved to the trash");
  }
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  EXPECT_TRUE(fs::exists(loc / "plain.txt"));
}

}  // namespace
}  // namespace vorlisk
