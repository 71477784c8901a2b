#include "platform/linux/beneath_open_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace vorlisk::linux_layer {
namespace {

namespace fs = std::filesystem;

// top/a/b, top/file, top/up -> .., top/out -> an outside folder, top/a/in -> b.
class BeneathOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    fs::create_directories(base / "top" / "a" / "b");
    fs::create_directories(base / "outside");
    std::ofstream(base / "top" / "file") << "x";
    fs::create_directory_symlink("..", base / "top" / "up");
    fs::create_directory_symlink(base / "outside", base / "top" / "out");
    fs::create_directory_symlink("b", base / "top" / "a" / "in");
    top = OwnedFd(::open((base / "top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());
  }
  testing::TempDir tmp;
  fs::path base;
  OwnedFd top;
};

// Both walks: what each component may be, and the folder each reaches.
TEST_F(BeneathOpen, LinksDotsAndFilesStopTheWalk) {
  struct Case {
    const char* relative;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"", 0},          {"a", 0},        {"a/b", 0},       {"out", ELOOP},    {"a/in", ELOOP},
      {"up/top", ELOOP}, {"file", ENOTDIR}, {"..", EXDEV},    {"a/../a", EXDEV}, {"a//b", EXDEV},
      {"./a", EXDEV},   {"a/b/", EXDEV},  {"missing", ENOENT},
  };
  for (const auto& open : {&open_folder_beneath, &open_folder_by_components}) {
    for (const Case& c : cases) {
      errno = 0;
      OwnedFd fd = open(top.get(), c.relative);
      if (c.error == 0) {
        ASSERT_TRUE(fd.valid()) << c.relative << ": " << errno;
        struct stat got{}, want{};
        ASSERT_EQ(::fstat(fd.get(), &got), 0);
        ASSERT_EQ(::stat((base / "top" / c.relative).c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino) << c.relative;
        const fs::path want_path = std::string(c.relative).empty() ? base / "top" : base / "top" / c.relative;
        EXPECT_EQ(descriptor_path(fd.get()), want_path.string())
            << c.relative;
      } else {
        EXPECT_FALSE(fd.valid()) << c.relative;
        EXPECT_EQ(errno, c.error) << c.relative;
      }
    }
  }
}

TEST_F(BeneathOpen, AbsolutePathsWithoutLinks) {
  EXPECT_TRUE(open_folder_without_links((base / "top" / "a" / "b").string()).valid());
  EXPECT_TRUE(open_folder_without_links("/").valid());
  errno = 0;
  EXPECT_FALSE(open_folder_without_links((base / "top" / "out").string()).valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_folder_without_links("top/a").valid());
}

// The path of a descriptor follows its folder; a removed folder has none.
TEST_F(BeneathOpen, TheDescriptorsPathIsTheFoldersPathNow) {
  OwnedFd b = open_folder_beneath(top.get(), "a/b");
  ASSERT_TRUE(b.valid());
  EXPECT_EQ(descriptor_path(b.get()), (base / "top" / "a" / "b").string());
  fs::rename(base / "top" / "a" / "b", base / "top" / "c");
  EXPECT_EQ(descriptor_path(b.get()), (base / "top" / "c").string());
  fs::remove(base / "top" / "c");
  EXPECT_EQ(descriptor_path(b.get()), "");
}

}  // namespace
}  // namespace vorlisk::linux_layer
