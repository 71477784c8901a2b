/*
 * Opens folders below a held descriptor and checks that links, dot components and plain files stop
 * the walk with a definite errno. The fixture builds a small tree with links inside and outside it
 * and holds its top folder open; the tests then pass relative paths to two walks that must agree.
 * Further tests cover absolute paths and the path read back from a descriptor. The last one blocks
 * openat2 in a child process, so that the fallback and the reading of indexed files are tried
 * without it.
 */
#include "platform/linux/beneath_open_linux.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/file_reader.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk::linux_layer {
namespace {

namespace fs = std::filesystem;

// top/a/b, top/file, top/up -> .., top/out -> an outside folder, top/a/in -> b.
class BeneathOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the tests compare this path with the one a descriptor reports and also
    // walk it from the root, where a link in the temporary folder's own path would give ELOOP.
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
  // Declared before top and so destroyed after it: the descriptor is closed before the folder
  // object goes.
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
  // Links fail wherever they lead: a/in stays inside the tree and up/top comes back to top, yet
  // both give ELOOP. The same holds for the text: a/../a never leaves top, and a//b, ./a and a/b/
  // would be ordinary paths to the kernel, but all are expected as EXDEV. The empty path means the
  // top folder itself.
  const Case cases[] = {
      {"", 0},          {"a", 0},        {"a/b", 0},       {"out", ELOOP},    {"a/in", ELOOP},
      {"up/top", ELOOP}, {"file", ENOTDIR}, {"..", EXDEV},    {"a/../a", EXDEV}, {"a//b", EXDEV},
      {"./a", EXDEV},   {"a/b/", EXDEV},  {"missing", ENOENT},
  };
  for (const auto& open : {&open_folder_beneath, &open_folder_by_components}) {
    for (const Case& c : cases) {
      // Cleared so that an error left by the case before cannot pass for this one's.
      errno = 0;
      OwnedFd fd = open(top.get(), c.relative);
      if (c.error == 0) {
        ASSERT_TRUE(fd.valid()) << c.relative << ": " << errno;
        struct stat got{}, want{};
        ASSERT_EQ(::fstat(fd.get(), &got), 0);
        ASSERT_EQ(::stat((base / "top" / c.relative).c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino) << c.relative;
        // Joining an empty path would add a trailing slash, which the descriptor's path does not
        // have.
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
  // A relative path is refused, even one whose shape fits the tree.
  EXPECT_FALSE(open_folder_without_links("top/a").valid());
}

// The path of a descriptor follows its folder; a removed folder has none.
TEST_F(BeneathOpen, TheDescriptorsPathIsTheFoldersPathNow) {
  OwnedFd b = open_folder_beneath(top.get(), "a/b");
  ASSERT_TRUE(b.valid());
  EXPECT_EQ(descriptor_path(b.get()), (base / "top" / "a" / "b").string());
  fs::rename(base / "top" / "a" / "b", base / "top" / "c");
  EXPECT_EQ(descriptor_path(b.get()), (base / "top" / "c").string());
  // The open descriptor keeps the removed folder alive in the kernel, so asking for its path is
  // still valid; the answer has to be empty, not the last known path.
  fs::remove(base / "top" / "c");
  EXPECT_EQ(descriptor_path(b.get()), "");
}


// Makes openat2 fail with ENOSYS in this process, as on a kernel without it.
bool refuse_openat2() {
  // Loads the number of the system call and compares it: on a match the next statement returns
  // ENOSYS, otherwise one statement is skipped and the call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The first prctl lets a process without privileges install a filter, so it has to come first. A
  // filter cannot be taken off again, hence the child process in the test below.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where openat2 is missing, the walk of single components answers alike, and
// the reads of indexed files still refuse a link on the way.
TEST_F(BeneathOpen, WithoutOpenat2TheWalkAnswersAlike) {
  const int code = testing::run_in_child([&] {
    if (!refuse_openat2()) return 10;
    open_how how{};
    how.flags = O_PATH;
    // Asks for a folder that exists, so only the filter can make this fail; without the probe the
    // checks below could pass through openat2 unnoticed.
    if (::syscall(SYS_openat2, top.get(), "a", &how, sizeof how) >= 0 || errno != ENOSYS) return 17;
    errno = 0;
    if (open_folder_beneath(top.get(), "out").valid() || errno != ELOOP) return 11;
    if (open_folder_beneath(top.get(), "file").valid() || errno != ENOTDIR) return 12;
    if (!open_folder_beneath(top.get(), "a/b").valid()) return 13;
    IoError error;
    if (!ReadOnlyFile::open_as_indexed((base / "top" / "file").string(), error)) return 14;
    // No file x exists in the outside folder: ELOOP, not ENOENT, shows that the walk stopped at
    // the link.
    if (ReadOnlyFile::open_as_indexed((base / "top" / "out" / "x").string(), error) || error.code != ELOOP) return 15;
    fs::create_symlink(base / "top" / "file", base / "top" / "a" / "link");
    if (ReadOnlyFile::open_as_indexed((base / "top" / "a" / "link").string(), error) || error.code != ELOOP) return 16;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10: no filter; 17: openat2 still there; 11-13: the walk; 14-16: the indexed read";
}

}  // namespace
}  // namespace vorlisk::linux_layer
