// fork, then in the child: the answer pipe moved to fd 3 and every other
// inherited descriptor closed (another thread may be forking at the same moment,
// and a pipe end kept open in a foreign child would hold back our end of file),
// standard output and error on /dev/null, no core files, the parent's death
// kills it, RLIMIT_CPU and an RLIMIT_AS of the present address space plus the
// budget. The parent reads the pipe with poll until end of file, the size cap or
// the deadline, kills the child on either limit and always reaps it.
#include "platform/isolated_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vorlisk {
namespace {

constexpr int ANSWER_FD = 3;
// Codes that neither a runtime's own failure exit (1) nor a shell's (126 and
// up) would give.
constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_NO_ANSWER = 101;
constexpr int EXIT_FAILED = 102;
constexpr int EXIT_TOO_LARGE = 103;

void close_other_descriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, ANSWER_FD + 1, ~0u, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = ANSWER_FD + 1; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// The address space the process has now, from /proc/self/statm (in pages).
uint64_t current_address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void run_child(int answer_fd, const std::function<std::optional<std::string>()>& work,
                            const IsolationLimits& limits) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (answer_fd != ANSWER_FD) {
    if (::dup2(answer_fd, ANSWER_FD) < 0) ::_exit(EXIT_FAILED);
  }
  close_other_descriptors();
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  if (uint64_t now = current_address_space(); now > 0) {
    rlimit as{now + limits.memory_bytes, now + limits.memory_bytes};
    ::setrlimit(RLIMIT_AS, &as);
  }
  int code = EXIT_FAILED;
  try {
    std::optional<std::string> answer = work();
    if (!answer) {
      code = EXIT_NO_ANSWER;
    } else if (answer->size() > limits.max_output_bytes) {
      code = EXIT_TOO_LARGE;
    } else {
      code = write_all(ANSWER_FD, answer->data(), answer->size()) ? EXIT_ANSWERED : EXIT_FAILED;
    }
  } catch (...) {
    code = EXIT_FAILED;
  }
  // No exit handlers and no flushing of buffers copied from the parent.
  ::_exit(code);
}

// Waits for the child until the deadline, then kills it and waits for good.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& killed) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  killed = true;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

IsolatedResult run_isolated(const std::function<std::optional<std::string>()>& work, const IsolationLimits& limits) {
  IsolatedResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], work, limits);
  }
  ::close(fds[1]);

  std::string output;
  bool too_large = false;
  bool timed_out = false;
  char buffer[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (output.size() + static_cast<size_t>(n) > limits.max_output_bytes) {
      too_large = true;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);

  bool killed = false;
  // A child over a limit is killed at once; one that closed its pipe is given
  // until the deadline to end.
  int status = reap(pid, (timed_out || too_large) ? std::chrono::steady_clock::now() : deadline, killed);
  if (too_large) {
    result.status = IsolatedStatus::TooLarge;
  } else if (timed_out || (killed && !WIFEXITED(status))) {
    result.status = IsolatedStatus::TimedOut;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_ANSWERED) {
    result.status = IsolatedStatus::Done;
    result.output = std::move(output);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NO_ANSWER) {
    result.status = IsolatedStatus::NoAnswer;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_TOO_LARGE) {
    result.status = IsolatedStatus::TooLarge;
  } else {
    result.status = IsolatedStatus::Crashed;
  }
  return result;
}

}  // namespace vorlisk
