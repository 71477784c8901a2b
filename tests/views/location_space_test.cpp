/*
 * Checks which source answers for a location's total and free bytes: the caller's callback for a
 * drive letter, figures matching statvfs for "/", and nothing for a folder inside a file system or
 * a missing path.
 */
#include "views/location_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "support/temp_dir.h"

namespace vorlisk {
namespace {

TEST(LocationSpace, DrivesFromTheVolumeFoldersFromTheirFileSystem) {
  // Records the letter handed to the callback, which shows that "d:" arrives as 'd' with its case
  // kept.
  char asked = 0;
  SpaceQuery query = location_space_query([&](char letter) {
    asked = letter;
    return std::optional<std::pair<uint64_t, uint64_t>>({100, 40});
  });
  EXPECT_EQ(query("d:"), (std::optional<std::pair<uint64_t, uint64_t>>({100, 40})));
  EXPECT_EQ(asked, 'd');
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  const auto space = query("/");
  ASSERT_TRUE(space);
  // statvfs counts blocks in units of f_frsize. Free space is not compared, as it can change
  // between the two calls.
  EXPECT_EQ(space->first, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  // a folder inside a file system is not the file system
  testing::TempDir dir;
  EXPECT_FALSE(query(dir.path()));
  EXPECT_FALSE(location_space_query(nullptr)("C:"));
  EXPECT_FALSE(query("/no/such/folder/anywhere"));
}

}  // namespace
}  // namespace vorlisk
