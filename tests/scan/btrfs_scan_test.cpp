// The BTRFS read of a mounted location, as root: an image that mkfs.btrfs
// --rootdir makes from a generated tree (odd names, a deep path, hard links, a
// sparse file), attached to a loop device and mounted in a mount namespace of
// a child process of the test (nothing of it outlives the child; the loop
// device is detached by the test). After mounting, the child adds a reflinked
// copy, a compressed subvolume, a snapshot and files written just before the
// read. Each read is compared entry for entry with a walk of the same mounted
// folder, and its total with du -sx.
#include "btrfs/btrfs_scan.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/process_control.h"
#include "scan/drive_scan.h"
#include "support/btrfs_image.h"
#include "support/child_process.h"
#include "support/ext4_image.h"
#include "support/loop_device.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::ScanRow;
using testing::write_test_file;

constexpr int NO_NAMESPACE = testing::NO_MOUNT_NAMESPACE;

// The rows of the read that differ from the walk's, as lines; the entry at
// `time_made_up` (a folder whose last write the system makes up each time it
// is looked at) is compared without its time.
std::string differences(const ScanList& read, const ScanList& walked, const std::string& time_made_up) {
  auto got = testing::rows_by_path(read);
  auto want = testing::rows_by_path(walked);
  if (got.count(time_made_up) && want.count(time_made_up)) got[time_made_up].mtime_ms = want[time_made_up].mtime_ms;
  std::string out;
  for (const auto& [path, row] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += "missing " + path + "\n";
    } else if (!(it->second == row)) {
      const ScanRow& mine = it->second;
      out += "differs " + path + ": folder " + std::to_string(mine.is_dir) + "/" + std::to_string(row.is_dir) +
             " size " + std::to_string(mine.size) + "/" + std::to_string(row.size) + " on disk " +
             std::to_string(mine.alloc_size) + "/" + std::to_string(row.alloc_size) + " written " +
             std::to_string(mine.mtime_ms) + "/" + std::to_string(row.mtime_ms) + "\n";
    }
  }
  for (const auto& [path, row] : got) {
    if (!want.count(path)) out += "extra " + path + "\n";
  }
  return out;
}

// Reads `root` by BTRFS and by the walk; 0 when they agree entry for entry and
// the read's on-disk total with the folder's own blocks is du -sx's, else a
// code with the differences on standard error.
int compare_read_with_walk_and_du(const std::string& root, const std::string& time_made_up = "") {
  testing::TestPlatform platform;
  platform.btrfs_reads = true;
  ScanProgress progress;
  std::optional<Result<ScanList>> read = read_btrfs_location(root, progress, platform);
  if (!read || !*read) {
    std::fprintf(stderr, "no BTRFS read of %s: %s\n", root.c_str(), read ? read->error().c_str() : "not chosen");
    return 1;
  }
  ScanProgress walk_progress;
  Result<ScanList> walked = walk_tree(root, walk_progress, platform);
  if (!walked) return 2;
  if (const std::string diff = differences(**read, *walked, time_made_up); !diff.empty()) {
    std::fprintf(stderr, "%s:\n%s", root.c_str(), diff.c_str());
    return 3;
  }
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return 4;
  const uint64_t total = testing::on_disk_bytes(**read) + static_cast<uint64_t>(st.st_blocks) * 512;
  const std::optional<uint64_t> du = testing::du_bytes(root);
  if (!du || *du != total) {
    std::fprintf(stderr, "%s: the read counts %llu bytes on disk, du -sx %llu\n", root.c_str(),
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(du.value_or(0)));
    return 5;
  }
  return progress.entries.load() == (*read)->size() ? 0 : 6;
}

class BtrfsScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    if (std::string why = testing::btrfs_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    tree_ = dir_.file("tree");
    mnt_ = dir_.file("mnt");
    fs::create_directories(mnt_);
    ASSERT_EQ(testing::make_odd_tree(tree_), "");
    ASSERT_EQ(testing::make_btrfs_image(tree_, dir_.file("image"), 160), "");
    loop_ = testing::attach_loop(dir_.file("image"));
    if (loop_.empty()) GTEST_SKIP() << "no loop device here";
  }
  void TearDown() override {
    testing::detach_loop(loop_);
  }

  // Runs `body` in a child with the image mounted at mnt_ in a namespace of its own.
  int in_mounted_child(const std::function<int()>& body) {
    return testing::run_mounted(loop_, mnt_, "btrfs", body);
  }

  // A tool's run; false with its name on standard error when it fails.
  static bool run(const std::vector<std::string>& argv) {
    std::vector<std::string> with_path = argv;
    with_path[0] = testing::find_tool(argv[0]);
    if (testing::run_command(with_path).status == 0) return true;
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return false;
  }

  // What btrfs holds beyond the generated tree: a reflinked copy, a
  // compressed subvolume with files of several kinds, a snapshot of the top
  // (where the compressed subvolume shows as an empty folder), and files
  // written right before the read.
  bool add_btrfs_kinds() {
    std::string big;
    for (int i = 0; i < 40'000; ++i) big += std::to_string(i * 7919 % 100'003) + ",";
    write_test_file(mnt_ + "/big", big);
    if (!run({"cp", "--reflink=always", mnt_ + "/big", mnt_ + "/big-reflinked"})) return false;
    if (!run({"btrfs", "-q", "subvolume", "create", mnt_ + "/packed"})) return false;
    if (!run({"chattr", "+c", mnt_ + "/packed"})) return false;
    write_test_file(mnt_ + "/packed/text", std::string(1 << 20, 'z'));
    write_test_file(mnt_ + "/packed/small", std::string(900, 'q'));
    write_test_file(mnt_ + "/packed/inner/numbers", big);
    if (!run({"cp", "--reflink=always", mnt_ + "/packed/text", mnt_ + "/packed/text-reflinked"})) return false;
    if (!run({"btrfs", "-q", "subvolume", "snapshot", mnt_, mnt_ + "/snap"})) return false;
    write_test_file(mnt_ + "/fresh/written-last", std::string(3 << 20, 'f'));
    write_test_file(mnt_ + "/packed/written-last", std::string(200'000, 'g'));
    return true;
  }

  testing::TempDir dir_;
  std::string tree_;
  std::string mnt_;
  std::string loop_;
};

TEST_F(BtrfsScanTest, EveryLocationReadsAsItsWalkAndAsDuCountsIt) {
  const int outcome = in_mounted_child([&]() -> int {
    if (!add_btrfs_kinds()) return 10;
    // The top, with two subvolumes below it that are locations of their own;
    // each of those; a folder below the top.
    for (const std::string& root : {mnt_, mnt_ + "/packed", mnt_ + "/d/d/d"}) {
      if (const int code = compare_read_with_walk_and_du(root); code != 0) return 20 + code;
    }
    // The snapshot shows the subvolume it held as an empty folder whose time
    // the system makes up at each look.
    if (const int code = compare_read_with_walk_and_du(mnt_ + "/snap", "packed"); code != 0) return 30 + code;
    // A read for another account refuses a folder other than the one it checked.
    testing::TestPlatform platform;
    platform.btrfs_reads = true;
    ScanProgress refused_progress;
    struct stat top;
    if (::stat(mnt_.c_str(), &top) != 0) return 50;
    const FileIdentity other{static_cast<uint64_t>(top.st_dev), static_cast<uint64_t>(top.st_ino) + 1};
    std::optional<Result<ScanList>> refused = read_btrfs_location(mnt_, refused_progress, platform, other);
    if (!refused || *refused || refused->error() != mnt_ + " changed while it was read") return 51;
    // The subvolume's files are held compressed (the system counts their
    // blocks uncompressed, as du shows them).
    if (testing::run_command({testing::find_tool("filefrag"), "-v", mnt_ + "/packed/text"}).out.find("encoded") ==
        std::string::npos) {
      return 40;
    }
    return 0;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// The folder "mnt" of the image gets a tmpfs over it: the read shows it as a
// folder without contents, with the mounted folder's last write.
TEST_F(BtrfsScanTest, AMountPointInsideIsAFolderWithoutContents) {
  const int outcome = in_mounted_child([&]() -> int {
    const std::string inner = mnt_ + "/mnt";
    if (::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0) return NO_NAMESPACE;
    write_test_file(inner + "/on-the-tmpfs", "t");
    return compare_read_with_walk_and_du(mnt_);
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// The folder scan labels the read "BTRFS" as root and walks without root, to
// the same counts; a read that cannot run falls back to the walk with one line.
TEST_F(BtrfsScanTest, TheFolderScanChoosesTheReadAsRootAndFallsBackToTheWalk) {
  const int outcome = in_mounted_child([&]() -> int {
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->btrfs_reads = true;
    ScanProgress progress;
    Result<VolumeIndex> read = scan_folder_index(mnt_, progress, scan_environment(platform));
    if (!read || read->method != "BTRFS") return 1;
    platform->elevated = false;
    ScanProgress walk_progress;
    Result<VolumeIndex> walked = scan_folder_index(mnt_, walk_progress, scan_environment(platform));
    if (!walked || walked->method != "WALK") return 2;
    if (read->files != walked->files || read->dirs != walked->dirs || read->total_bytes != walked->total_bytes) {
      return 3;
    }

    struct NoReader final : LinuxProcessControl {
      ProcessResult run_limited_process(const std::string&, const std::vector<std::string>&,
                                        const ProcessLimits&) const override {
        return ProcessResult{};  // not started
      }
    };
    auto lines = std::make_shared<testing::LineList>();
    auto failing = std::make_shared<testing::TestPlatform>(PlatformSeams{.processes = std::make_shared<NoReader>()});
    failing->btrfs_reads = true;
    failing->sink = lines;
    ScanProgress fallback_progress;
    Result<VolumeIndex> fallback = scan_folder_index(mnt_, fallback_progress, scan_environment(failing));
    if (!fallback || fallback->method != "WALK" || fallback->files != read->files) return 4;
    const std::vector<std::string> said = lines->lines();
    const std::string expected = "[" + mnt_ + "] BTRFS read failed (the reader of " + mnt_ +
                                 " failed (it could not be started)); falling back to directory walk\n";
    if (said.size() != 1 || said[0] != expected) {
      for (const std::string& line : said) std::fprintf(stderr, "line: %s", line.c_str());
      return 5;
    }
    return 0;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

TEST(BtrfsSelection, AnotherFileSystemIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the read is chosen as root only";
  testing::TempDir dir;
  const int outcome = testing::run_in_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      return NO_NAMESPACE;
    }
    write_test_file(dir.path() + "/file", "f");
    testing::TestPlatform platform;
    platform.btrfs_reads = true;
    ScanProgress progress;
    return read_btrfs_location(dir.path(), progress, platform).has_value() ? 1 : 0;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace vorlisk
