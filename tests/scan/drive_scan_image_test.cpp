// The drive scan with the real pieces of this machine: a drive letter mapped to
// an NTFS image made by mkntfs is read through its $MFT; a letter mapped to a
// file that is no NTFS volume falls through the enumeration to the walk.
#include <gtest/gtest.h>

#include "platform/helper_connection.h"
#include "support/drive_map.h"
#include "scan/drive_scan.h"
#include "support/ntfs_image.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

class DriveScanImage : public testing::NtfsImageTest {
 protected:
  // The real platform but for the helper, which no socket reaches here.
  struct NoHelper final : LinuxHelperConnection {
    Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override {
      return make_error("no helper in this test");
    }
  };
  ScanEnvironment env() {
    auto platform = std::make_shared<testing::TestPlatform>(PlatformSeams{.helper = std::make_shared<NoHelper>()});
    platform->sink = sink_;
    return scan_environment(platform);
  }

  std::vector<std::string> lines() const { return sink_->lines(); }
  std::shared_ptr<testing::LineList> sink_ = std::make_shared<testing::LineList>();
};

TEST_F(DriveScanImage, NtfsImageIsReadThroughItsMft) {
  std::string image = dir_.file("vol.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 16), "");
  ASSERT_EQ(testing::populate_ntfs_image(image, "dir\t/Docs\nfile\t/Docs/a.txt\t10\nfile\t/b.bin\t5000\n"), "");
  testing::set_drive_map("X=" + image);
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('X', progress, env());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "MFT");
  EXPECT_EQ(index->root, "X:");
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(index->journal.has_value()) << "this platform keeps no change journal";
  std::optional<Frn> a = find_path_frn(*index, "X:\\Docs\\a.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(index->find(*a)->size, 10u);
  EXPECT_EQ(progress.phase.load(), 1);
  EXPECT_EQ(progress.pct.load(), 255);
}

TEST_F(DriveScanImage, NonNtfsVolumeFallsThroughToTheWalk) {
  std::string image = dir_.file("fat.img");
  testing::write_file_bytes(image, std::string(1 << 20, '\0'));
  testing::set_drive_map("Y=" + image);
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('Y', progress, env());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error(), "cannot access Y: No such file or directory (os error 2)")
      << "a drive root is not a folder here, in this system's words";
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].rfind("[Y:] MFT scan failed (", 0), 0u) << lines()[0];
  EXPECT_NE(lines()[0].find("); falling back to USN enumeration\n"), std::string::npos) << lines()[0];
  EXPECT_EQ(lines()[1], "[Y:] USN scan failed too; falling back to directory walk\n");
}

TEST_F(DriveScanImage, UnmappedLetterAsksTheHelperThenWalks) {
  testing::set_drive_map("");
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('W', progress, env());
  ASSERT_FALSE(index.ok());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("[W:] Could not open volume W: no device or image is mapped to it (VORLISK_DRIVES).; "
                             "helper service not reachable: no helper in this test — ",
                             0),
            0u)
      << lines()[0];
}

// A mapped drive whose image is missing, or is no NTFS volume: every text the
// scan gives is in this system's own words, none in another system's codes.
TEST_F(DriveScanImage, MissingOrNonNtfsImageSpeaksThisSystemsWords) {
  const std::string missing = dir_.file("gone.img"), zeros = dir_.file("zeros.img");
  testing::write_file_bytes(zeros, std::string(1 << 20, '\0'));
  testing::set_drive_map("M=" + missing + ",Z=" + zeros);
  ScanProgress progress;
  Result<VolumeIndex> gone = scan_drive_index('M', progress, env());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "cannot access M: No such file or directory (os error 2)");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("[M:] Could not open volume M: " + missing + ": No such file or directory (os error 2).; ", 0),
            0u)
      << lines()[0];
  ScanProgress other_progress;
  Result<VolumeIndex> not_ntfs = scan_drive_index('Z', other_progress, env());
  ASSERT_FALSE(not_ntfs.ok());
  std::string every_text = gone.error() + "\n" + not_ntfs.error() + "\n";
  for (const std::string& line : lines()) every_text += line;
  EXPECT_NE(every_text.find("[Z:] MFT scan failed (volume boot sector is not NTFS)"), std::string::npos) << every_text;
  EXPECT_EQ(every_text.find("Win32"), std::string::npos) << every_text;
}

}  // namespace
}  // namespace vorlisk
