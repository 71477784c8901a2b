// Files of a mapped drive: an mkntfs image written through ntfs-3g (a resident,
// a long, a sparse and a compressed file), its files checked against ntfscat,
// then hashed, searched and audited by their drive paths ("Z:\Docs\...")
// through the mount while the image is mounted (FUSE, read-only), and from the
// volume's own records while it is not.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "content/audit.h"
#include "content/commands/content_commands.h"
#include "content/content_scan.h"
#include "content/file_hash.h"
#include "mft/mft_reader.h"
#include "mft/ntfs_file.h"
#include "platform/drive_paths.h"
#include "support/app_fixture.h"
#include "support/child_process.h"
#include "support/drive_map.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "text/hash.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

std::string siphash_text(const std::string& bytes) {
  SipHasher13 hasher(0, 0);
  hasher.write(bytes);
  return hash_text(hasher.finish());
}

class DriveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfscat"})
      if (testing::find_tool(tool).empty()) GTEST_SKIP() << tool << " not installed (package ntfs-3g)";
    fs::create_directory(mount_point_);
    ASSERT_EQ(testing::make_ntfs_image(image_, 16), "");
    if (!mount_.mount({"-o", "compression"})) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE unavailable)";
    fs::create_directories(mount_point_ + "/Docs/Deep");
    fs::create_directories(mount_point_ + "/Packed");
    // New files of this folder are compressed by the driver.
    compressed_ = run_command({"setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000800", mount_point_ + "/Packed"})
                      .status == 0;
    std::string big;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 300'000; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      big.push_back(static_cast<char>(x));
    }
    files_ = {{"Docs/report.txt", "a small resident file with the needle in it"},
              {"Docs/Deep/big.bin", big + "needle at the very end"}};
    for (const auto& [name, bytes] : files_) testing::write_file_bytes(mount_point_ + "/" + name, bytes);
    {
      std::ofstream sparse(mount_point_ + "/Docs/sparse.bin", std::ios::binary);
      sparse.seekp(700'000);
      sparse << "needle after a hole";
    }
    files_.emplace_back("Docs/sparse.bin", std::string(700'000, '\0') + "needle after a hole");
    if (compressed_) testing::write_file_bytes(mount_point_ + "/Packed/z.txt", std::string(300'000, 'z'));
    mount_.unmount();
    for (const auto& [name, bytes] : files_) {
      auto out = run_command({testing::find_tool("ntfscat"), image_, "/" + name});
      ASSERT_EQ(out.status, 0) << name;
      ASSERT_EQ(out.out, bytes) << name;  // what the volume holds, read by the system's own tool
    }
    testing::set_drive_map("Z=" + image_);
  }
  void TearDown() override {
    mount_.unmount();
    testing::set_drive_map(std::nullopt);
  }

  // The real platform with the files of unmounted drives read from their records, as the program's.
  const std::shared_ptr<const Platform> drives_ =
      std::make_shared<const Platform>(with_ntfs_drive_files(real_platform()->seams()));

  testing::TempDir dir_;
  std::string image_ = dir_.file("z.ntfs");
  std::string mount_point_ = dir_.file("mnt");
  testing::NtfsMount mount_{image_, mount_point_, dir_.file("ntfs-3g.log")};
  bool compressed_ = false;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(DriveFiles, DrivePathsMapBelowTheMountPoint) {
  const std::vector<MountEntry> mounts{{"/dev/sdz9", "/srv/other", "ext4", false}, {image_, "/mnt/z", "fuse", false}};
  const std::optional<std::string> device = image_;
  struct Case {
    const char* path;
    const char* local;  // nullptr: not a drive path
  };
  const Case cases[] = {
      {"Z:", "/mnt/z"},
      {"z:\\Docs\\a.txt", "/mnt/z/Docs/a.txt"},
      {"Z:/Docs//b", "/mnt/z/Docs/b"},
      {"Z:\\", "/mnt/z"},
      {"/home/z", nullptr},
      {"ZZ:\\x", nullptr},
      {"Z:x", nullptr},
  };
  for (const Case& c : cases) {
    auto local = drive_local_path(c.path, mounts, device);
    if (!c.local) {
      EXPECT_FALSE(local) << c.path;
      continue;
    }
    ASSERT_TRUE(local && local->ok()) << c.path;
    EXPECT_EQ(**local, c.local) << c.path;
  }
  auto unmapped = drive_local_path("Q:\\a", mounts, std::nullopt);
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(unmapped->error(), "Q: is not mounted on this machine — mount the drive to read its files");
}

TEST_F(DriveFiles, HashedSearchedAndAuditedThroughTheMount) {
  ASSERT_TRUE(mount_.mount({"-o", "ro"}));
  // Hashing: the same hash as the bytes ntfscat reads.
  for (const auto& [name, bytes] : files_) {
    std::string drive_path = "Z:\\" + name;
    std::replace(drive_path.begin(), drive_path.end(), '/', '\\');
    auto hash = hash_file(real_platform()->files(), drive_path);
    ASSERT_TRUE(hash.ok()) << drive_path << ": " << hash.error();
    EXPECT_EQ(*hash, siphash_text(bytes)) << drive_path;
  }
  // Content search finds the text in both, the resident and the long file.
  std::vector<ContentCandidate> candidates{{"Z:\\Docs\\report.txt", files_[0].second.size()},
                                           {"Z:\\Docs\\Deep\\big.bin", files_[1].second.size()}};
  std::atomic<bool> cancel{false};
  auto found = content_search_pool(candidates, "NEEDLE", false, cancel, {}, *real_platform());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->matches, (std::vector<uint64_t>{0, 1}));

  // The audit of Z:\Docs, indexed from the volume's own $MFT, with copies in a
  // folder of this machine: every file is covered.
  VolumeOpenOutcome opened = open_device_volume('Z');
  ASSERT_TRUE(opened.volume);
  ScanProgress progress;
  auto scan = read_mft(*opened.volume, progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  VolumeIndex drive = build_volume_index("Z:", std::move(*scan), Stopwatch(*real_clock()), METHOD_MFT);
  const std::string copies = dir_.file("copies");
  fs::create_directory(copies);
  for (const auto& [name, bytes] : files_)
    testing::write_file_bytes(copies + "/" + fs::path(name).filename().string(), bytes);
  auto walked = walk_tree(copies, progress, *real_platform());
  ASSERT_TRUE(walked.ok());
  VolumeIndex posix = build_volume_index(copies, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
  std::vector<AuditSource> sources{{1, &drive}, {2, &posix}};
  auto plan = plan_folder_audit(sources, "Z:\\Docs", false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->total, 3u);
  auto report = audit_worker_pool(*plan, cancel, {}, *real_platform());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covered, 3u);
  EXPECT_TRUE(report->lost.empty());
}

TEST_F(DriveFiles, AnUnmountedDriveIsRefusedWithAClearText) {
  auto hash = hash_file(real_platform()->files(), "Z:\\Docs\\report.txt");
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(), drive_not_mounted_text('Z'));
}

TEST_F(DriveFiles, ReadFromTheVolumesOwnRecordsWhenNotMounted) {
  for (const auto& [name, bytes] : files_) {
    std::string drive_path = "Z:\\" + name;
    std::replace(drive_path.begin(), drive_path.end(), '/', '\\');
    auto hash = hash_file(drives_->files(), drive_path);
    ASSERT_TRUE(hash.ok()) << drive_path << ": " << hash.error();
    EXPECT_EQ(*hash, siphash_text(bytes)) << drive_path;
  }
  std::vector<ContentCandidate> candidates{{"Z:\\Docs\\Deep\\big.bin", files_[1].second.size()},
                                           {"z:/docs/SPARSE.BIN", files_[2].second.size()},
                                           {"Z:\\Docs\\report.txt", files_[0].second.size()}};
  std::atomic<bool> cancel{false};
  auto found = content_search_pool(candidates, "needle", false, cancel, {}, *drives_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->matches, (std::vector<uint64_t>{0, 1, 2}));
  const std::pair<const char*, const char*> refused[] = {
      {"Z:\\Docs\\missing.txt", "file not found — it may have moved since the scan"},
      {"Z:\\Docs\\Deep\\big.bin\\x", "file not found — it may have moved since the scan"},
      {"Z:\\Docs", "Is a directory (os error 21)"},
  };
  for (const auto& [path, text] : refused) {
    auto hash = hash_file(drives_->files(), path);
    ASSERT_FALSE(hash.ok()) << path;
    EXPECT_EQ(hash.error(), text) << path;
  }
  if (compressed_) {
    auto hash = hash_file(drives_->files(), "Z:\\Packed\\z.txt");
    ASSERT_FALSE(hash.ok());
    EXPECT_EQ(hash.error(), "compressed on the drive — mount the drive to read it");
  }
}

// The command the Duplicates tab verifies copies with: every file of the drive
// hashes by its drive path, through the mount and, unmounted, from the
// volume's own records, to the hash of the bytes ntfscat reads.
TEST_F(DriveFiles, HashPathsReadsTheDrivesFilesMountedOrNot) {
  AppOptions options;
  options.platform = drives_;
  AppHandle app = AppHandle::create(std::move(options));
  std::vector<std::string> paths;
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& [name, bytes] : files_) {
    std::string drive_path = "Z:\\" + name;
    std::replace(drive_path.begin(), drive_path.end(), '/', '\\');
    paths.push_back(drive_path);
    expected.push_back(nlohmann::json::array({drive_path, siphash_text(bytes), ""}));
  }
  auto sorted = [](nlohmann::json rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(sorted(nlohmann::json::parse(hash_paths(app, paths, 2))), sorted(expected)) << "not mounted";
  ASSERT_TRUE(mount_.mount({"-o", "ro"}));
  // The platform reads the mount table again at most once a second.
  ASSERT_TRUE(testing::wait_until([&] {
    auto local = drive_local_path(paths[0]);
    return local && local->ok();
  }));
  EXPECT_EQ(sorted(nlohmann::json::parse(hash_paths(app, paths, 2))), sorted(expected)) << "mounted";
}

// A PDF's text is searched on a drive that is not mounted too: the helper gets
// the document as the volume's own records hold it, not a drive path that it
// cannot open (its deflated text is in no raw byte of the file).
TEST_F(DriveFiles, PdfTextIsSearchedOnADriveThatIsNotMounted) {
  ASSERT_TRUE(mount_.mount({}));
  fs::copy_file(std::string(VORLISK_SOURCE_DIR) + "/tests/extract/data/report.pdf", mount_point_ + "/Docs/report.pdf");
  const uint64_t size = fs::file_size(mount_point_ + "/Docs/report.pdf");
  mount_.unmount();
  std::vector<ContentCandidate> candidates{{"Z:\\Docs\\report.pdf", size}};
  std::atomic<bool> cancel{false};
  auto found = content_search_pool(candidates, "Annual heron survey", false, cancel, {}, *drives_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->matches, (std::vector<uint64_t>{0}));

  // The private copy is handed to the helper by its canonical path: its read
  // takes no link, and the temporary folder may be reached through one.
  testing::TempDir tmp;
  fs::create_directory(tmp.path() + "/real");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/linked");
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", (tmp.path() + "/linked").c_str(), 1);
  found = content_search_pool(candidates, "Annual heron survey", false, cancel, {}, *drives_);
  if (saved) setenv("TMPDIR", saved->c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->matches, (std::vector<uint64_t>{0})) << "through a linked TMPDIR";
}

}  // namespace
}  // namespace vorlisk
