// Background mode lowers the calling thread alone: nice 19 and the idle I/O
// class for that thread, nothing for the others.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/thread_priority.h"

namespace vorlisk {
namespace {

struct Priority {
  int nice;
  long io_class;
};

Priority priority_of(pid_t tid) {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
  return Priority{nice, io < 0 ? -1 : io >> 13};
}

TEST(BackgroundMode, LowersOnlyTheCallingThread) {
  pid_t main_tid = static_cast<pid_t>(syscall(SYS_gettid));
  Priority before = priority_of(main_tid);
  Priority inside{}, other{};
  std::thread worker([&] {
    enter_background_mode();
    inside = priority_of(static_cast<pid_t>(syscall(SYS_gettid)));
    other = priority_of(main_tid);
    leave_background_mode();  // may be refused without privileges; ignored
  });
  worker.join();
  EXPECT_EQ(inside.nice, 19);
  EXPECT_EQ(inside.io_class, 3) << "idle I/O class";
  EXPECT_EQ(other.nice, before.nice);
  EXPECT_EQ(other.io_class, before.io_class);
}

// Scopes of background mode nest: the end of an inner one (a walk inside a
// connection's background work) leaves the thread in the outer one.
TEST(BackgroundMode, AnInnerScopeEndsInsideTheOuterOne) {
  std::vector<int> nice_seen;
  std::thread worker([&] {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    nice_seen.push_back(priority_of(tid).nice);
    enter_background_mode();
    enter_background_mode();
    leave_background_mode();
    nice_seen.push_back(priority_of(tid).nice);  // still in the outer scope
    leave_background_mode();
    nice_seen.push_back(priority_of(tid).nice);  // back (raising may be refused without privileges)
  });
  worker.join();
  ASSERT_EQ(nice_seen.size(), 3u);
  EXPECT_EQ(nice_seen[1], 19);
  if (geteuid() == 0) EXPECT_EQ(nice_seen[2], nice_seen[0]);
}

}  // namespace
}  // namespace vorlisk
