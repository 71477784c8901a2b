// The top of a file system, as the disk views ask for it: in a mount namespace
// of the test's own, a tmpfs mount is a top; a folder inside it, a bind mount
// of that folder, and a bind mount of a folder of the same device as its
// parent are not; a bind mount of the whole tmpfs is.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/volumes_list.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemTop, OnlyTheMountOfAWholeFileSystemIsATop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  for (const char* name : {"fs", "bound", "whole", "plain/sub", "same"}) fs::create_directories(base / name);
  enum : int { NO_NAMESPACE = 77 };
  struct Case {
    const char* path;
    bool top;
  };
  const Case cases[] = {{"fs", true},     {"fs/sub", false}, {"bound", false},
                        {"whole", true},  {"same", false},   {"plain", false}};
  const int outcome = testing::run_in_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (base / "fs").c_str(), "tmpfs", 0, "size=1m") != 0) {
      return NO_NAMESPACE;
    }
    fs::create_directories(base / "fs" / "sub");
    if (::mount((base / "fs" / "sub").c_str(), (base / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((base / "fs").c_str(), (base / "whole").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((base / "plain" / "sub").c_str(), (base / "same").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return NO_NAMESPACE;
    }
    int wrong = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const bool got = is_file_system_top((base / cases[i].path).string());
      if (got != cases[i].top) {
        std::fprintf(stderr, "%s: answered %d\n", cases[i].path, got);
        wrong |= 1 << i;
      }
    }
    return wrong;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(outcome, 0) << "bit i set: case i answered wrong";
  EXPECT_FALSE(is_file_system_top((base / "fs").string())) << "the mounts stayed in the child's namespace";
}

}  // namespace
}  // namespace vorlisk
