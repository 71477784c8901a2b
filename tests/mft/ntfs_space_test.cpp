// The space of an NTFS volume read from the volume itself, on images formatted
// by mkntfs and filled by libntfs-3g; the expected figures come from ntfscluster,
// not from the reader. The volumes list gives a mapped drive those figures.
#include <gtest/gtest.h>

#include <fstream>

#include "mft/mft_reader.h"
#include "platform/platform.h"
#include "support/drive_map.h"
#include "mft/ntfs_space.h"
#include "support/ntfs_image.h"
#include "platform/volumes_list.h"

namespace vorlisk {
namespace {

// A "name : number" line of ntfscluster -i, or 0.
uint64_t info_number(const std::string& info, const std::string& name) {
  // A missing name or colon gives 0. Otherwise stoull skips the blanks after the colon and stops
  // at the first character that is not a digit, so text after the number does no harm; it throws
  // if no digits follow.
  size_t at = info.find(name);
  if (at == std::string::npos) return 0;
  at = info.find(':', at);
  return at == std::string::npos ? 0 : std::stoull(info.substr(at + 1));
}

class NtfsSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests can use the tools
    // without checking again.
    std::string missing = testing::ntfs_image_tools_missing();
    if (missing.empty() && testing::find_tool("ntfscluster").empty()) missing = "ntfscluster not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  void TearDown() override { testing::set_drive_map(std::nullopt); }

  // Remaps T for each call, so the same letter serves every image. The handle lives only until the
  // function returns, and a failed open is passed on as this result's own error.
  Result<NtfsSpace> space_of(const std::string& image) {
    testing::set_drive_map("T=" + image);
    Result<VolumeHandle> volume = open_volume(real_platform()->volumes(), 'T');
    if (!volume) return std::move(volume).take_error();
    return ntfs_space(*volume->reader);
  }

  testing::TempDir dir_;
};

TEST_F(NtfsSpaceTest, MatchesTheFormattersFigures) {
  struct Geometry {
    const char* name;
    std::vector<std::string> options;
    int mib;
    int64_t fill_bytes;
  };
  const Geometry cases[] = {
      {"4 KiB clusters, empty", {}, 16, 0},
      {"4 KiB clusters, a file of 3 MB", {}, 16, 3'000'000},
      {"512-byte clusters, records span two clusters", {"-c", "512"}, 8, 1'000'000},
      {"64 KiB clusters", {"-c", "65536"}, 64, 5'000'000},
      {"4096-byte sectors, odd size", {"-s", "4096"}, 13, 700'000},
  };
  for (const Geometry& g : cases) {
    // Each geometry is formatted over the same path, so a case must finish with its image before
    // the next one starts.
    const std::string image = dir_.file("space.img");
    ASSERT_EQ(testing::make_ntfs_image(image, g.mib, g.options), "") << g.name;
    if (g.fill_bytes > 0) {
      ASSERT_EQ(testing::populate_ntfs_image(image, "file\t/fill.bin\t" + std::to_string(g.fill_bytes) + "\n"), "")
          << g.name;
    }
    const std::string info = testing::run_command({testing::find_tool("ntfscluster"), "-f", "-i", image}).out;
    const uint64_t capacity = info_number(info, "bytes per volume");
    const uint64_t free = info_number(info, "bytes of free space");
    // Zero is what info_number gives when the label is absent, so the tool's whole output is
    // printed to show why.
    ASSERT_GT(capacity, 0u) << g.name << "\n" << info;

    Result<NtfsSpace> space = space_of(image);
    ASSERT_TRUE(space.ok()) << g.name << ": " << space.error();
    EXPECT_EQ(space->capacity, capacity) << g.name;
    EXPECT_EQ(space->free, free) << g.name;

    // The drive list gives the mapped drive the same figures.
    testing::set_drive_map("N=" + image);
    // The list can hold rows for other drives, so only N: is compared. Without this flag a list
    // lacking N: would pass with nothing checked.
    bool listed = false;
    for (const VolumeRow& row : list_volumes(mapped_ntfs_space)) {
      if (row.root != "N:") continue;
      listed = true;
      EXPECT_TRUE(row.ntfs) << g.name;
      EXPECT_EQ(row.space, std::optional<DiskSpace>(space_without_reserve(capacity, free))) << g.name;
    }
    EXPECT_TRUE(listed) << g.name;
  }
}

TEST_F(NtfsSpaceTest, DamagedVolumesGiveAnErrorAndNoSpace) {
  const std::string image = dir_.file("good.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 8), "");
  const std::string good = testing::read_file_bytes(image);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string huge = good;
  // The boot sector keeps the sector count as a little-endian 64-bit number at offset 40. Byte 6
  // of it covers bits 48 to 55, so 0x7f adds about 3.6e16 sectors.
  huge[40 + 6] = '\x7f';  // total sectors far past the image
  std::string no_bitmap = good;
  // $MFT's record 6 loses its signature (the first run starts at cluster 4 of 4 KiB).
  no_bitmap.replace(4 * 4096 + 6 * 1024, 4, "BAAD");
  // The cut image keeps 65536 bytes, so record 6 at 22528 is still present. It is refused for its
  // size, because the boot sector still declares the full volume.
  const Case cases[] = {
      {"not NTFS", std::string(8192, '\0'), "volume boot sector is not NTFS"},
      {"more sectors than the image", huge, "implausible NTFS volume size"},
      {"record 6 damaged", no_bitmap, "$MFT record 6 has no FILE signature"},
      {"cut after $MFT", good.substr(0, 64 * 1024), "implausible NTFS volume size"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file("bad.img");
    testing::write_file_bytes(path, c.bytes);
    Result<NtfsSpace> space = space_of(path);
    ASSERT_FALSE(space.ok()) << c.name;
    EXPECT_EQ(space.error(), c.error) << c.name;
    // The same bytes are served from memory, with no file or drive map. Here the reason is
    // dropped: the caller gets no figures instead of an error.
    VolumeHandle volume{make_memory_volume(c.bytes), make_absent_journal()};
    EXPECT_EQ(mapped_ntfs_space(*volume.reader), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vorlisk
