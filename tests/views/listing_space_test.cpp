// The listing shows the space of a whole volume only: a drive, a share, "/" -
// not a folder inside a volume, real or missing.
#include "platform/volume_access.h"
#include "views/listing_space.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using Space = std::optional<DiskSpace>;

TEST(ListingSpace, WholeVolumesOnly) {
  struct Spacious final : LinuxVolumeAccess {
    Space drive_space(char32_t, const MappedVolumeSpace&) const override { return Space({100, 40}); }
    Space disk_space(const std::string&) const override { return Space({100, 40}); }
  } platform;
  EXPECT_EQ(listing_space(platform, "C:"), Space({100, 40}));
  EXPECT_EQ(listing_space(platform, "\\\\srv\\share"), Space({100, 40}));
  EXPECT_EQ(listing_space(platform, "/"), Space({100, 40}));
  EXPECT_FALSE(listing_space(platform, "D:\\Data"));
  testing::TempDir dir;  // a folder inside a file system is not the file system
  EXPECT_FALSE(listing_space(platform, dir.path()));
  EXPECT_FALSE(listing_space(platform, "/no/such/folder/anywhere"));
}

}  // namespace
}  // namespace vorlisk
