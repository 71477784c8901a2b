// The EXT4 read of a mounted location, as root: an image that mke2fs -d makes
// from a generated tree, attached to a loop device and mounted in a mount
// namespace of a child process of the test (so nothing of it outlives the
// child; the loop device is detached by the test). Each read is compared with
// a walk of the same mounted folder, and the on-disk sizes with the mounted
// files' own block counts.
#include "ext4/ext4_scan.h"
#include "platform/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "scan/drive_scan.h"
#include "support/child_process.h"
#include "support/loop_device.h"
#include "support/ext4_image.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::ScanRow;

using testing::write_test_file;

// Differences between the read and the walk of one mounted folder, as lines;
// the on-disk sizes are compared with the files' own block counts.
std::string differences(const std::string& root, const ScanList& read, const ScanList& walked,
                        const std::string& left_out, const std::string& mount_point) {
  const auto got = testing::rows_by_path(read);
  auto want = testing::rows_by_path(walked);
  testing::as_read_from_the_volume(want, root, mount_point);
  if (!left_out.empty()) std::erase_if(want, [&](const auto& row) { return row.first.starts_with(left_out + "/"); });
  std::string out;
  for (const auto& [path, row] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += "missing " + path + "\n";
      continue;
    }
    const ScanRow& mine = it->second;
    if (mine.is_dir != row.is_dir || mine.size != row.size || mine.mtime_ms != row.mtime_ms) {
      out += "differs " + path + "\n";
    }
    struct stat st;
    if (!row.is_dir && lstat((root + "/" + path).c_str(), &st) == 0 &&
        mine.alloc_size != static_cast<uint64_t>(st.st_blocks) * 512) {
      out += "on-disk size " + path + ": " + std::to_string(mine.alloc_size) + " against " +
             std::to_string(st.st_blocks * 512) + "\n";
    }
  }
  for (const auto& [path, row] : got) {
    if (!want.count(path)) out += "extra " + path + "\n";
  }
  return out;
}

class Ext4ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    if (std::string why = testing::ext4_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    if (testing::find_tool("losetup").empty()) GTEST_SKIP() << "losetup is missing";
    tree_ = dir_.file("tree");
    mnt_ = dir_.file("mnt");
    fs::create_directories(mnt_);
    ASSERT_EQ(testing::make_odd_tree(tree_), "");
    ASSERT_EQ(testing::make_ext4_image(tree_, dir_.file("image"), 128, {"-t", "ext4", "-N", "110000"}), "");
    loop_ = testing::attach_loop(dir_.file("image"));
    if (loop_.empty()) GTEST_SKIP() << "no loop device here";
  }
  void TearDown() override {
    testing::detach_loop(loop_);
  }

  // Runs `body` in a child with the image mounted at mnt_ in a namespace of its own.
  int in_mounted_child(const std::function<int()>& body) {
    return testing::run_mounted(loop_, mnt_, "ext4", body);
  }

  static constexpr int NO_NAMESPACE = testing::NO_MOUNT_NAMESPACE;
  testing::TempDir dir_;
  std::string tree_;
  std::string mnt_;
  std::string loop_;
};

// Reads `root` by EXT4 and by the walk; 0 when they agree, else 1 with the
// differences on standard error.
int compare_read_with_walk(const std::string& root, const std::string& left_out = "",
                           const std::string& mount_point = "") {
  testing::TestPlatform platform;
  platform.ext4_reads = true;
  ScanProgress progress;
  std::optional<Result<ScanList>> read = read_ext4_location(root, progress, platform);
  if (!read || !*read) {
    std::fprintf(stderr, "no EXT4 read: %s\n", read ? read->error().c_str() : "not chosen");
    return 1;
  }
  ScanProgress walk_progress;
  Result<ScanList> walked = walk_tree(root, walk_progress, platform);
  if (!walked) return 2;
  const std::string diff = differences(root, **read, *walked, left_out, mount_point.empty() ? root : mount_point);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s", diff.c_str());
    return 3;
  }
  return progress.entries.load() == (*read)->size() ? 0 : 4;
}

TEST_F(Ext4ScanTest, TheMountedLocationReadsAsItsWalk) {
  const int outcome = in_mounted_child([&] { return compare_read_with_walk(mnt_); });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

TEST_F(Ext4ScanTest, ALocationBelowTheTopReadsAsItsWalk) {
  const int outcome = in_mounted_child([&] { return compare_read_with_walk(mnt_ + "/d/d/d", "", mnt_); });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// The folder "mnt" of the image gets a tmpfs over it: the read shows it as a
// folder without contents, with the mounted folder's last write.
TEST_F(Ext4ScanTest, AMountPointInsideIsAFolderWithoutContents) {
  const int outcome = in_mounted_child([&]() -> int {
    const std::string inner = mnt_ + "/mnt";
    if (::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0) return NO_NAMESPACE;
    write_test_file(inner + "/on-the-tmpfs", "t");
    return compare_read_with_walk(mnt_, "mnt");
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// Files written right before the scan, still held in memory by delayed
// allocation, have their sizes and block counts.
TEST_F(Ext4ScanTest, FilesWrittenJustBeforeTheScanHaveTheirSizes) {
  const int outcome = in_mounted_child([&]() -> int {
    write_test_file(mnt_ + "/fresh/big", std::string(3 << 20, 'f'));
    write_test_file(mnt_ + "/plain.txt", std::string(70'000, 'y'));
    return compare_read_with_walk(mnt_);
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// A folder of 100,000 entries, made through the kernel, which gives it a hashed
// index as it grows.
// The reader's process tells how far it got while it reads, the last count
// before its answer being every entry.
TEST_F(Ext4ScanTest, TheReaderReportsItsProgressBeforeItsAnswer) {
  const int outcome = in_mounted_child([&]() -> int {
    struct CountingProcesses final : LinuxProcessControl {
      mutable std::vector<uint64_t> counts;
      ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                        const ProcessLimits& limits) const override {
        ProcessLimits counted = limits;
        counted.on_progress = [&](uint64_t n) {
          counts.push_back(n);
          if (limits.on_progress) limits.on_progress(n);
        };
        return LinuxProcessControl::run_limited_process(program, args, counted);
      }
    };
    auto counting = std::make_shared<CountingProcesses>();
    testing::TestPlatform platform(PlatformSeams{.processes = counting});
    platform.ext4_reads = true;
    ScanProgress progress;
    std::optional<Result<ScanList>> read = read_ext4_location(mnt_, progress, platform);
    if (!read || !*read) return 1;
    if (counting->counts.empty()) return 2;
    std::fprintf(stderr, "%zu counts, the last %llu of %zu entries\n", counting->counts.size(),
                 static_cast<unsigned long long>(counting->counts.back()), (*read)->size());
    if (counting->counts.back() != (*read)->size()) return 3;
    return progress.entries.load() == (*read)->size() ? 0 : 4;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// The scan's cancel ends the reader: a reader that hangs once started (a
// stand-in for it) ends the read with the cancel's error.
TEST_F(Ext4ScanTest, TheScansCancelEndsAHungReader) {
  const std::string hung = dir_.file("hung-reader");
  {
    std::ofstream script(hung);
    script << "#!/bin/sh\nprintf '\\000\\000\\000\\000\\000\\000\\000\\000' >&3\nexec sleep 600\n";
  }
  ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);
  const int outcome = in_mounted_child([&]() -> int {
    ScanProgress progress;
    struct HungReader final : LinuxProcessControl {
      std::string program;
      ScanProgress* progress = nullptr;
      ProcessResult run_limited_process(const std::string&, const std::vector<std::string>& args,
                                        const ProcessLimits& limits) const override {
        ProcessLimits raised = limits;
        raised.on_progress = [this](uint64_t) { progress->cancel.store(true); };
        return LinuxProcessControl::run_limited_process(program, args, raised);
      }
    };
    auto hung_reader = std::make_shared<HungReader>();
    hung_reader->program = hung;
    hung_reader->progress = &progress;
    testing::TestPlatform platform(PlatformSeams{.processes = hung_reader});
    platform.ext4_reads = true;
    std::optional<Result<ScanList>> read = read_ext4_location(mnt_, progress, platform);
    if (!read) return 1;
    if (*read) return 2;
    std::fprintf(stderr, "%s\n", read->error().c_str());
    return read->error().ends_with("failed (it was cancelled)") ? 0 : 3;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

TEST_F(Ext4ScanTest, AHundredThousandEntryFolderReadsAsItsWalk) {
  const int outcome = in_mounted_child([&]() -> int {
    const std::string big = mnt_ + "/big";
    fs::create_directories(big);
    for (int i = 0; i < 100'000; ++i) {
      const int fd = open((big + "/entry-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return 5;
      close(fd);
    }
    struct stat st;
    if (lstat(big.c_str(), &st) != 0 || st.st_size < (1 << 20)) return 6;  // many blocks: an indexed folder
    return compare_read_with_walk(mnt_);
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

// The folder scan labels the read "EXT4" as root, and walks without root.
TEST_F(Ext4ScanTest, TheFolderScanChoosesTheReadAsRootOnly) {
  const int outcome = in_mounted_child([&]() -> int {
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->ext4_reads = true;
    ScanProgress progress;
    Result<VolumeIndex> read = scan_folder_index(mnt_, progress, scan_environment(platform));
    if (!read || read->method != "EXT4") return 1;
    platform->elevated = false;
    ScanProgress walk_progress;
    Result<VolumeIndex> walked = scan_folder_index(mnt_, walk_progress, scan_environment(platform));
    if (!walked || walked->method != "WALK") return 2;
    // The tree's link to "/" leaves the volume: a folder to the walk, a link
    // (counted with the files) to the read.
    if (read->files != walked->files + 1 || read->dirs + 1 != walked->dirs) return 3;
    return 0;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

TEST(Ext4Selection, AnotherFileSystemIsWalked) {
  if (geteuid() != 0) GTEST_SKIP() << "the read is chosen as root only";
  testing::TempDir dir;
  const int outcome = testing::run_in_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      return 77;
    }
    write_test_file(dir.path() + "/file", "f");
    testing::TestPlatform platform;
    platform.ext4_reads = true;
    ScanProgress progress;
    return read_ext4_location(dir.path(), progress, platform).has_value() ? 1 : 0;
  });
  if (outcome == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace vorlisk
