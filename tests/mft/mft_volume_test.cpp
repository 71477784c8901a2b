// Volume access through the platform layer: the drive map, opening (and the
// open errors' texts), exact reads, and the journal of a volume on this
// platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/volume_access.h"
#include "support/drive_map.h"
#include "mft/mft_reader.h"
#include "support/ntfs_image.h"
#include "mft/usn_enum.h"

namespace vorlisk {
namespace {

// Runs the volume layer against ordinary files in a temporary directory. A test writes an image,
// maps a letter to it, opens that letter through the platform's volumes and then reads from the
// handle. The drive map set for a test lives outside the fixture, so TearDown clears the override;
// a mapping left behind would change which letters the next test can open.
class MftVolumeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::set_drive_map(std::nullopt);
  }
  testing::TempDir dir_;
};

TEST_F(MftVolumeTest, DriveMapText) {
  struct Case {
    const char* text;
    std::map<char, std::string> expected;
  };
  // Entries are split at commas, and spaces around the letter and the path are dropped while those
  // inside the path stay. In the third text five of the six entries are passed over (two letters,
  // no letter, no path, a digit, no equals sign) and F is still taken. Letters are stored in upper
  // case, so "g" replaces the earlier "G".
  const Case cases[] = {
      {"C=/dev/sdb1,D=/srv/images/data.ntfs", {{'C', "/dev/sdb1"}, {'D', "/srv/images/data.ntfs"}}},
      {" c = /img one.ntfs , ", {{'C', "/img one.ntfs"}}},
      {"CD=/x,=/y,E=,1=/z,plain,F=/f", {{'F', "/f"}}},
      {"G=/old,g=/new", {{'G', "/new"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_drive_map(c.text), c.expected) << c.text;
}

TEST_F(MftVolumeTest, OpenErrors) {
  std::string image = dir_.file("img");
  testing::write_file_bytes(image, std::string(8192, 'x'));
  // K names a regular file, M a path that is not created and N a directory. Q and 1 are left out
  // on purpose of the lookup: they must fail before any path is tried.
  testing::set_drive_map("K=" + image + ",M=" + dir_.file("missing") + ",N=" + dir_.path());
  struct Case {
    char letter;
    std::string error;  // "" = opens
  };
  const Case cases[] = {
      {'K', ""},
      {'k', ""},
      // In this system's own words: what the map lacks, the system's error text.
      {'Q', "Could not open volume Q: no device or image is mapped to it (VORLISK_DRIVES)."},
      {'q', "Could not open volume q: no device or image is mapped to it (VORLISK_DRIVES)."},
      {'M', "Could not open volume M: " + dir_.file("missing") + ": No such file or directory (os error 2)."},
      {'N', "Could not open volume N: " + dir_.path() + " is not an image file or a block device."},
      {'1', "Could not open volume 1: no device or image is mapped to it (VORLISK_DRIVES)."},
  };
  // The lookup ignores case, but the error repeats the letter as it was asked for, which is why q
  // and Q have separate texts.
  for (const Case& c : cases) {
    Result<VolumeHandle> v = open_volume(real_platform()->volumes(), c.letter);
    if (c.error.empty()) {
      EXPECT_TRUE(v.ok()) << c.letter << ": " << v.error();
    } else {
      ASSERT_FALSE(v.ok()) << c.letter;
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

TEST_F(MftVolumeTest, AccessDenialIsInjectable) {
  // Only the open is replaced, and it ignores the letter, so no drive map is needed. The result
  // does not depend on the account running the test, as file permissions would.
  struct Refusing : LinuxVolumeAccess {
    VolumeOpenOutcome open_volume(char32_t) const override {
      return VolumeOpenOutcome{std::nullopt, sys_error_from_errno(EACCES)};
    }
  };
  Result<VolumeHandle> v = open_volume(Refusing{}, 'C');
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "Access denied opening volume C: — administrator rights are required.");
}

TEST_F(MftVolumeTest, EnvironmentSettingMapsLetters) {
  std::string image = dir_.file("img");
  testing::write_file_bytes(image, "0123456789");
  setenv("VORLISK_DRIVES", ("Z=" + image).c_str(), 1);
  EXPECT_EQ(drive_device_path('z'), image);
  EXPECT_EQ(mapped_drive_letters(), "Z");
  // An override is not merged with the environment: Z is still set there, yet it is no longer
  // found once a map naming only Y is in place.
  testing::set_drive_map("Y=/other");
  EXPECT_EQ(drive_device_path('Z'), std::nullopt) << "the override replaces the environment";
}

TEST_F(MftVolumeTest, ExactReads) {
  std::string image = dir_.file("img");
  std::string bytes(10000, '\0');
  // Because 7 is odd, the pattern repeats only after 256 bytes, so a read that lands a few bytes
  // off gives different contents. Offset 5000 is also not a multiple of 512.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  testing::write_file_bytes(image, bytes);
  testing::set_drive_map("K=" + image);
  Result<VolumeHandle> v = open_volume(real_platform()->volumes(), 'K');
  ASSERT_TRUE(v.ok()) << v.error();
  char buf[4096];
  ASSERT_TRUE(read_at(*v, 5000, buf, 4096).ok());
  EXPECT_EQ(std::string(buf, 4096), bytes.substr(5000, 4096));
  // Only 10000 - 8000 = 2000 bytes are left, and a partial read must be an error instead of a
  // shorter success.
  Status short_read = read_at(*v, 8000, buf, 4096);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error(), "short read at 8000: 2000 of 4096 bytes");
  // This offset is 2^63, one more than a signed 64-bit file offset can hold.
  Status far = read_at(*v, 0x8000000000000000ULL, buf, 16);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), "seek to 9223372036854775808 failed (Win32 error 131)");
}

TEST_F(MftVolumeTest, RealVolumesHaveNoJournalHere) {
  std::string missing = testing::ntfs_image_tools_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string image = dir_.file("vol.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 8), "");
  testing::set_drive_map("T=" + image);
  Result<VolumeHandle> v = open_volume(real_platform()->volumes(), 'T');
  ASSERT_TRUE(v.ok()) << v.error();
  uint8_t out[80] = {};
  // The missing journal shows up as an error code in the outcome, not as a null journal. The
  // enumeration below turns the same code, 1179, into its message.
  EXPECT_EQ(v->journal->query(out).error, SYS_ERROR_JOURNAL_NOT_ACTIVE);
  ScanProgress progress;
  Result<ScanMap> scan = enum_usn_records(*v, 'T', progress);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "FSCTL_ENUM_USN_DATA failed on T: (Win32 error 1179).");
  // The same handle still reads the volume's $MFT.
  EXPECT_TRUE(read_mft(*v, progress).ok());
}

}  // namespace
}  // namespace vorlisk
