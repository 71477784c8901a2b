#include "views/location_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace vorlisk {
namespace {

TEST(LocationSpace, DrivesFromTheVolumeFoldersFromTheirFileSystem) {
  char asked = 0;
  SpaceQuery query = location_space_query([&](char letter) {
    asked = letter;
    return std::optional<std::pair<uint64_t, uint64_t>>({100, 40});
  });
  EXPECT_EQ(query("d:"), (std::optional<std::pair<uint64_t, uint64_t>>({100, 40})));
  EXPECT_EQ(asked, 'd');
  const std::string tmp = std::filesystem::temp_directory_path().string();
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(tmp.c_str(), &vfs), 0);
  const auto space = query(tmp);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->first, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_FALSE(location_space_query(nullptr)("C:"));
  EXPECT_FALSE(query("/no/such/folder/anywhere"));
}

}  // namespace
}  // namespace vorlisk
