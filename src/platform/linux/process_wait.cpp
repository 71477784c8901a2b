// A pidfd becomes readable when its process ends; where the kernel has no
// pidfd_open, the process is polled with signal 0 instead.
#include "platform/process_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace vorlisk {

ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) {
  // 0 and values past the pid range would name process groups or nothing.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return ProcessWait::NotFound;
  auto id = static_cast<pid_t>(pid);
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int ready;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ready > 0 ? ProcessWait::Ended : ProcessWait::TimedOut;
  }
  if (errno == ESRCH) return ProcessWait::NotFound;
#endif
  if (::kill(id, 0) != 0 && errno == ESRCH) return ProcessWait::NotFound;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return ProcessWait::Ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ProcessWait::TimedOut;
}

}  // namespace vorlisk
