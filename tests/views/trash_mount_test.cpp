// Deletion on a second file system: a tmpfs mounted by the test. The items go to
// that mount's own .Trash-$UID, not to the home trash, and the index follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sched.h>

#include "scan/drive_scan.h"
#include "support/child_process.h"
#include "support/name_exchanger.h"
#include "support/temp_dir.h"
#include "views/support/view_fixture.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A file that cannot be opened gives an empty string, so a missing trash record shows up as a
// failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a small file system of its own at mnt. Mounting needs privileges, so a test must
// look at mounted first and skip with skip_reason; without the mount, mnt would be a plain folder
// and the items would not cross to another file system.
class MountedTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the next line clears
    // what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("vorlisk-trash-mount-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "mnt");
    fs::create_directories(dir / "xdg");
    if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      skip_reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      // Leaves before XDG_DATA_HOME is touched, which is why TearDown restores the variable only
      // when the mount was made.
      return;
    }
    mounted = true;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text getenv returned.
    saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  }
  void TearDown() override {
    if (mounted) {
      if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
      ::umount2((dir / "mnt").c_str(), MNT_DETACH);
    }
    // Comes after the unmount: a folder that is still a mount point cannot be removed. The
    // detaching unmount takes the mount out of the tree at once, even if a file on it is still
    // open.
    fs::remove_all(dir);
  }
  fs::path dir;
  bool mounted = false;
  std::string skip_reason;
  std::optional<std::string> saved;
};

// One file and one folder are deleted from a scanned tmpfs, then the files in the trash, its info
// records and the totals of the index are checked against each other.
TEST_F(MountedTrash, ItemsGoToTheMountsTrashAndLeaveTheIndex) {
  if (!mounted) GTEST_SKIP() << skip_reason;
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt / "proj" / "sub");
  // The space in the name is there for the info file, where it must appear as %20.
  std::ofstream(mnt / "proj" / "a b.txt") << std::string(100, 'a');
  std::ofstream(mnt / "proj" / "sub" / "b.bin") << std::string(5000, 'b');
  std::ofstream(mnt / "keep.txt") << std::string(7, 'k');
  Harness h;
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index(mnt.string(), progress);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  h.add(1, std::move(scanned).value());
  int emptied = 0;
  // The slash at the end of the folder's path must show neither in its name in the trash nor in
  // its info record.
  std::vector<std::string> paths{(mnt / "proj" / "a b.txt").string(), (mnt / "proj" / "sub").string() + "/"};
  Result<uint64_t> count = delete_paths(h.volumes, paths, *real_platform(), [&] { ++emptied; });
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(emptied, 1);

  const fs::path trash = mnt / (".Trash-" + std::to_string(::getuid()));
  EXPECT_FALSE(fs::exists(mnt / "proj" / "a b.txt"));
  EXPECT_EQ(fs::file_size(trash / "files" / "a b.txt"), 100u);
  EXPECT_EQ(fs::file_size(trash / "files" / "sub" / "b.bin"), 5000u);
  // A rename cannot cross file systems, so the home trash must not even have been created.
  EXPECT_FALSE(fs::exists(dir / "xdg" / "Trash" / "files"));
  // The trash folder is open to its owner alone. The mask leaves the set-id and sticky bits out of
  // the comparison.
  EXPECT_EQ((fs::status(trash).permissions() & fs::perms::all), fs::perms::owner_all);
  // Path is relative to the top folder of the mount, not absolute, and percent-encoded; the date
  // has no time zone. The match covers the whole file, so any further line would fail it.
  const std::regex info(R"(\[Trash Info\]\nPath=proj/a%20b\.txt\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_match(slurp(trash / "info" / "a b.txt.trashinfo"), info))
      << slurp(trash / "info" / "a b.txt.trashinfo");
  // The first 27 characters are the 13 of the header line and the 14 of the Path line, each with
  // its line break; the date after them is left out.
  EXPECT_EQ(slurp(trash / "info" / "sub.trashinfo").substr(0, 27), "[Trash Info]\nPath=proj/sub\n");

  // Held to the end of the test, because index refers into the locked map.
  auto volumes = h.volumes.lock();
  const VolumeIndex& index = volumes->at(1);
  // Left are keep.txt and the folder proj. The trash folder made on this mount by the deletion is
  // not added to the index.
  EXPECT_EQ(index.files, 1u);
  EXPECT_EQ(index.dirs, 1u);
  struct stat kept{};
  ASSERT_EQ(::stat((mnt / "keep.txt").c_str(), &kept), 0);
  // st_blocks counts units of 512 bytes. The 7 bytes of keep.txt take up one page of the tmpfs, so
  // with pages of 4096 bytes that is 8 blocks and the total is 4096, not 7.
  const uint64_t kept_on_disk = static_cast<uint64_t>(kept.st_blocks) * 512;  // what the index counts
  EXPECT_EQ(index.total_bytes, kept_on_disk);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), kept_on_disk);
  EXPECT_FALSE(find_path_frn(index, (mnt / "proj" / "sub" / "b.bin").string()));
  ASSERT_TRUE(find_path_frn(index, (mnt / "proj").string()));
  // The folder stays in the index with nothing in it, so its total must come down to exactly 0.
  EXPECT_EQ(index.folder_bytes(*find_path_frn(index, (mnt / "proj").string())), 0u);
}

// A writer of the mount's top folder exchanges the trash folder with a link to
// a folder of the same mount outside the location while items go to the
// trash: nothing is made or moved there, every item moved is in the real trash.
TEST_F(MountedTrash, ATrashFolderSwappedForALinkTakesNothingOutside) {
  if (!mounted) GTEST_SKIP() << skip_reason;
  const fs::path mnt = dir / "mnt";
  const fs::path trash = mnt / (".Trash-" + std::to_string(::getuid()));
  // The scanned location is proj alone; outside and the trash are beside it on the same mount. A
  // rename into outside would therefore succeed, and nothing but the handling of the trash folder
  // keeps items from landing there.
  fs::create_directories(mnt / "proj");
  fs::create_directories(mnt / "outside");
  // Made before the exchange starts, so that both names exist and can be swapped from the first
  // moment.
  ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
  fs::create_directory_symlink(mnt / "outside", mnt / "evil");
  constexpr int ITEMS = 200;
  for (int i = 0; i < ITEMS; ++i) std::ofstream(mnt / "proj" / ("f" + std::to_string(i))) << "x";
  Harness h;
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index((mnt / "proj").string(), progress);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  h.add(1, std::move(scanned).value());
  int answered_ok = 0;
  {
    // Lives in a block of its own so that it is gone before the folders are counted; names still
    // changing places would make the counts meaningless.
    NameExchanger swapper(trash.string(), (mnt / "evil").string());
    for (int i = 0; i < ITEMS; ++i) {
      // One request for each item, so that a try that meets the link fails alone and the number of
      // ok answers equals the number of items moved.
      const std::vector<std::string> one{(mnt / "proj" / ("f" + std::to_string(i))).string()};
      if (delete_paths(h.volumes, one, *real_platform(), [] {}).ok()) ++answered_ok;
    }
  }
  if (fs::is_symlink(trash)) {  // the exchange left the names swapped
    // RENAME_EXCHANGE swaps both names in one step. Without this, the counts below would follow
    // the link and read outside in place of the trash.
    ASSERT_EQ(::renameat2(AT_FDCWD, trash.c_str(), AT_FDCWD, (mnt / "evil").c_str(), RENAME_EXCHANGE), 0);
  }
  // A folder that does not exist counts as 0, which is the expected state of outside/files.
  const auto count = [](const fs::path& folder) {
    int n = 0;
    if (fs::exists(folder)) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    }
    return n;
  };
  EXPECT_EQ(count(mnt / "outside" / "files"), 0) << "items were moved outside the trash";
  EXPECT_TRUE(fs::is_empty(mnt / "outside")) << "the trash's folders were made outside it";
  // No item may be lost between the two places: with 150 in the trash, 50 must still be in proj.
  EXPECT_EQ(count(trash / "files") + count(mnt / "proj"), ITEMS) << "every item is in the real trash or in place";
  EXPECT_EQ(count(trash / "files"), answered_ok);
  // If each try had failed, the checks above would hold without having tested anything.
  EXPECT_GT(answered_ok, 0) << "no try found the trash in place: the race was not run";
  std::cout << answered_ok << " moved of " << ITEMS << ", " << count(mnt / "outside" / "files") << " outside\n";
}

// A folder that holds a mount anywhere below it stays where it is, with the
// mount and the index entry: the trash never takes another file system's
// files along. The mount lives in a mount namespace of the test's own.
TEST(TrashAndMountsBelow, AFolderHoldingAMountStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path loc = base / "loc";
  fs::create_directories(loc / "hasmount" / "deeper" / "sub");
  fs::create_directories(loc / "plain");
  std::ofstream(loc / "hasmount" / "own.txt") << "own";
  // The child process answers with one of these numbers, since a failed expectation in it would
  // not reach the parent's test result. The first eight run from 0 and index the texts in meaning;
  // 77 is kept apart from them and leads to a skip.
  enum : int { OK, SCAN_FAILED, ANSWERED_OK, WRONG_ERROR, MOVED, MOUNT_LOST, INDEX_DROPPED, PLAIN_STAYED, NO_NAMESPACE = 77 };
  // The new mount namespace and the changed environment belong to the child and end with it, so
  // nothing has to be undone here.
  const int outcome = testing::run_in_child([&]() -> int {
    const fs::path sub = loc / "hasmount" / "deeper" / "sub";
    // The order matters: first a namespace of its own, then all mounts in it made private, and
    // only then the tmpfs. On a system with shared mounts the new mount would otherwise spread to
    // the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return NO_NAMESPACE;
    }
    // Written after the mount, so the file is on the tmpfs and not in the folder hidden under it.
    std::ofstream(sub / "other-fs.txt") << "another file system's";
    setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    Harness h;
    ScanProgress progress;
    Result<VolumeIndex> scanned = scan_folder_index(loc.string(), progress);
    if (!scanned.ok()) return SCAN_FAILED;
    h.add(1, std::move(scanned).value());
    const std::vector<std::string> paths{(loc / "hasmount").string(), (loc / "plain").string()};
    Result<uint64_t> got = delete_paths(h.volumes, paths, *real_platform(), [] {});
    if (got.ok()) return ANSWERED_OK;
    // The mount is two levels below the folder that was asked for, so a look at the folder's
    // direct children would not find it. The reply names the mount point itself.
    const std::string expected = "1 of 2 items could not be moved to the trash and were left in place: " +
                                 (loc / "hasmount").string() + ": holds the mount point " + sub.string() +
                                 " — it cannot go to the trash";
    if (got.error() != expected) {
      std::fprintf(stderr, "reply: %s\n", got.error().c_str());
      return WRONG_ERROR;
    }
    if (!fs::exists(loc / "hasmount" / "own.txt")) return MOVED;
    if (!fs::exists(sub / "other-fs.txt")) return MOUNT_LOST;
    if (!find_path_frn(h.volumes.lock()->at(1), (loc / "hasmount" / "own.txt").string())) return INDEX_DROPPED;
    // The refusal of one item must not hold up the other: plain has no mount in it and has to go.
    if (fs::exists(loc / "plain")) return PLAIN_STAYED;
    return OK;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
  // In the order of the enum above; a new code needs its text at the same position.
  const char* meaning[] = {"ok", "the scan failed", "the request answered ok", "another error text",
                           "the folder went to the trash", "the mount's file is gone from its place",
                           "the index dropped the folder", "the other folder was not moved"};
  ASSERT_GE(outcome, 0) << "the child did not end";
  // The bound keeps a code without a text from reading past the end of the array.
  EXPECT_EQ(outcome, OK) << (outcome < static_cast<int>(std::size(meaning)) ? meaning[outcome] : "unexpected code");
}

// One file given through two locations in one request, the second location a
// bind mount of the first's folder (in a mount namespace of the test's own): it
// goes once, the request answers both, and neither index lists it any more.
TEST(TrashAndMountsBelow, OneFileGivenThroughTwoLocationsGoesOnceAndLeavesBothIndexes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "one" / "docs");
  fs::create_directories(base / "two");
  fs::create_directories(base / "xdg");
  std::ofstream(base / "one" / "docs" / "x.txt") << "one file";
  enum : int { OK, SCAN_FAILED, FAILED, WRONG_COUNT, STILL_THERE, NOT_IN_TRASH, FIRST_INDEX, SECOND_INDEX, NO_NAMESPACE = 77 };
  const int outcome = testing::run_in_child([&]() -> int {
    // After the bind mount the same files can be reached below both one and two. Making the mounts
    // private first keeps it inside the child's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((base / "one").c_str(), (base / "two").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return NO_NAMESPACE;
    }
    setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    Harness h;
    for (const char* name : {"one", "two"}) {
      ScanProgress progress;
      Result<VolumeIndex> scanned = scan_folder_index((base / name).string(), progress);
      if (!scanned.ok()) return SCAN_FAILED;
      // The folder one becomes volume 1 and two becomes volume 2.
      h.add(name[0] == 'o' ? 1 : 2, std::move(scanned).value());
    }
    // A bind mount is not a link, so resolving the paths leaves two different names. That they are
    // one file cannot be seen from their text.
    const std::vector<std::string> paths{(base / "one" / "docs" / "x.txt").string(), (base / "two" / "docs" / "x.txt").string()};
    Result<uint64_t> got = delete_paths(h.volumes, paths, *real_platform(), [] {});
    if (!got.ok()) {
      std::fprintf(stderr, "reply: %s\n", got.error().c_str());
      return FAILED;
    }
    // Both paths count although there was one file to move; the second must not be reported as a
    // failure because the first already took it away.
    if (*got != 2) return WRONG_COUNT;
    if (fs::exists(base / "one" / "docs" / "x.txt")) return STILL_THERE;
    if (!fs::exists(base / "xdg" / "Trash" / "files" / "x.txt")) return NOT_IN_TRASH;
    // Each index is asked for the file by the path below its own root, as each holds a separate
    // record of it.
    if (find_path_frn(h.volumes.lock()->at(1), paths[0])) return FIRST_INDEX;
    if (find_path_frn(h.volumes.lock()->at(2), paths[1])) return SECOND_INDEX;
    return OK;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or bind mount here";
  const char* meaning[] = {"ok", "a scan failed", "the request failed", "not both paths counted", "the file stayed",
                           "the file is not in the trash", "the first index lists it", "the second index lists it"};
  ASSERT_GE(outcome, 0) << "the child did not end";
  EXPECT_EQ(outcome, OK) << (outcome < static_cast<int>(std::size(meaning)) ? meaning[outcome] : "unexpected code");
}

// A location that is a bind mount of a folder of the home trash's file system
// (in a mount namespace of the test's own): its items go to the trash of the
// mount's top folder, since no rename crosses mounts.
TEST(TrashAndMountsBelow, ABindMountOnTheHomeFileSystemUsesItsTopFoldersTrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  // The files are in data, but the location is bound, the second place where the same folder is
  // mounted.
  fs::create_directories(base / "data" / "docs");
  fs::create_directories(base / "bound");
  fs::create_directories(base / "xdg");
  std::ofstream(base / "data" / "docs" / "x.txt") << "on the home file system";
  enum : int { OK, SCAN_FAILED, FAILED, STILL_THERE, NOT_IN_ITS_TRASH, INDEX, NO_NAMESPACE = 77 };
  const int outcome = testing::run_in_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((base / "data").c_str(), (base / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return NO_NAMESPACE;
    }
    setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    Harness h;
    ScanProgress progress;
    // Scanned through the bind mount, so the paths in the index start with bound and not with
    // data.
    Result<VolumeIndex> scanned = scan_folder_index((base / "bound").string(), progress);
    if (!scanned.ok()) return SCAN_FAILED;
    h.add(1, std::move(scanned).value());
    const std::vector<std::string> paths{(base / "bound" / "docs" / "x.txt").string()};
    Result<uint64_t> got = delete_paths(h.volumes, paths, *real_platform(), [] {});
    if (!got.ok()) {
      std::fprintf(stderr, "reply: %s\n", got.error().c_str());
      return FAILED;
    }
    if (fs::exists(base / "bound" / "docs" / "x.txt")) return STILL_THERE;
    const fs::path trash = base / "bound" / (".Trash-" + std::to_string(::getuid()));
    // Path starts at the top folder of the mount: docs/x.txt, without bound. The line break in
    // front of the text searched for makes sure that it is the whole line and not the end of a
    // longer path.
    if (!fs::exists(trash / "files" / "x.txt") || slurp(trash / "info" / "x.txt.trashinfo").find("\nPath=docs/x.txt\n") == std::string::npos)
      return NOT_IN_ITS_TRASH;
    if (find_path_frn(h.volumes.lock()->at(1), paths[0])) return INDEX;
    return OK;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or bind mount here";
  // In the order of the enum above, where INDEX is the last code that has a text.
  const char* meaning[] = {"ok", "the scan failed", "the request failed", "the file stayed",
                           "the file is not in its mount's trash", "the index lists it"};
  ASSERT_GE(outcome, 0) << "the child did not end";
  EXPECT_EQ(outcome, OK) << (outcome < static_cast<int>(std::size(meaning)) ? meaning[outcome] : "unexpected code");
}

}  // namespace
}  // namespace vorlisk
