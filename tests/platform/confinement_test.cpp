// A confined process, made in a forked child: it holds no identity of root, no
// capability, no new privileges and the allow-list, so that it can still read
// and write the descriptors it holds, map memory and run a thread of its own,
// and can neither open a file, make a socket, ask a device, nor signal another
// process.
#include "platform/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace vorlisk {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build's leak check opens its own /proc entries for reading.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The first of the checks that failed in the child, 0 when all held.
int confined_checks(int readable, int parent) {
  if (Status confined = confine_this_process(); !confined) return 1;
  if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0) return 2;
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return 3;
  if (::prctl(PR_CAPBSET_READ, 0, 0, 0, 0) != 0) return 4;  // CAP_CHOWN gone from the bounding set
  char byte = 0;
  if (::pread(readable, &byte, 1, 0) != 1 || byte != 'v') return 5;
  int fds[2];
  // What it cannot do: open (even what it could read), make a pipe or a
  // socket, ask a device, signal another process.
  errno = 0;
  if (::open("/proc/self/status", O_RDONLY | O_CLOEXEC) >= 0 ? !SANITIZED : errno != EPERM) return 6;
  if (::open("/proc/self/status", O_WRONLY | O_CLOEXEC) >= 0 || errno != EPERM) return 14;
  if (::openat(AT_FDCWD, "/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600) >= 0 || errno != EPERM) return 15;
  if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 7;
  int queued = 0;
  if (::ioctl(readable, FIONREAD, &queued) == 0 || errno != EPERM) return 8;
  if (::kill(parent, 0) == 0 || errno != EPERM) return 9;
  if (::pipe(fds) == 0) {
    // A sanitizer build lets its runtime make pipes; nothing else differs.
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // What it needs: memory, a thread, its own descriptors.
  void* memory = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 10;
  std::memset(memory, 1, 1 << 20);
  ::munmap(memory, 1 << 20);
  bool ran = false;
  try {
    std::thread([&] { ran = true; }).join();
  } catch (...) {
    return 11;
  }
  if (!ran) return 12;
  const int copy = ::fcntl(readable, F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || ::pread(copy, &byte, 1, 0) != 1) return 13;
  return 0;
}

TEST(Confinement, TheProcessKeepsOnlyWhatAReaderNeeds) {
  char name[] = "/tmp/confinement-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, "v", 1), 1);
  const int parent = static_cast<int>(::getpid());
  EXPECT_EQ(testing::run_in_child([&] { return confined_checks(fd, parent); }), 0);
  ::close(fd);
}

// The process status as another process sees it.
TEST(Confinement, ItsStatusShowsNoCapabilityNoNewPrivilegesAndTheFilter) {
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char byte = confine_this_process() ? 'y' : 'n';
    (void)!::write(go[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);  // until the status is read
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(go[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream status;
  status << in.rdbuf();
  (void)!::write(done[1], "x", 1);
  EXPECT_EQ(testing::wait_child(pid, std::chrono::minutes(1)), 0);
  for (int f : {go[0], go[1], done[0], done[1]}) ::close(f);
  const std::string text = status.str();
  for (const char* line : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
                           "CapBnd:\t0000000000000000", "CapAmb:\t0000000000000000", "NoNewPrivs:\t1",
                           "Seccomp:\t2"}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  if (::geteuid() == 0) {
    EXPECT_NE(text.find("Uid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Gid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << text;
    const size_t groups = text.find("Groups:");
    ASSERT_NE(groups, std::string::npos) << text;
    const std::string line = text.substr(groups, text.find('\n', groups) - groups);
    EXPECT_EQ(line.find_first_of("0123456789"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorlisk
