// posix_spawn (which does not copy this process's memory, however large it is)
// with file actions: the answer pipe on fd 1, /dev/null on 0 and 2, everything
// from fd 3 up closed. Right after the spawn the parent sets the child's
// processor-time limit (SIGXCPU, then SIGKILL one second later) and forbids core
// files with prlimit. It reads the pipe with poll until end of file, the size cap,
// the deadline or the cancel flag, kills the child on any of the last three and
// always reaps it.
#include "platform/limited_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

namespace vorlisk {
namespace {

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

ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits) {
  ProcessResult result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Default signal handling in the helper, whatever this process set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);
  rlimit core{0, 0};
  ::prlimit(pid, RLIMIT_CORE, &core, nullptr);

  std::string output;
  bool too_large = false;
  bool timed_out = false;
  bool cancelled = false;
  const int64_t poll_step = limits.cancel ? CANCEL_POLL.count() : 1000;
  char buffer[64 * 1024];
  for (;;) {
    if (limits.cancel && limits.cancel->load()) {
      cancelled = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), poll_step)));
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
  // A child over a limit is killed at once; one that closed its output is given
  // until the deadline to end.
  int status = reap(pid, (timed_out || too_large || cancelled) ? std::chrono::steady_clock::now() : deadline, killed);
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (cancelled) {
    result.status = ProcessStatus::Cancelled;
  } else if (too_large || code == HELPER_TOO_LARGE) {
    result.status = ProcessStatus::TooLarge;
  } else if (timed_out || (killed && !exited)) {
    result.status = ProcessStatus::TimedOut;
  } else if (code == 0) {
    result.status = ProcessStatus::Done;
    result.output = std::move(output);
  } else if (code == HELPER_NO_ANSWER) {
    result.status = ProcessStatus::NoAnswer;
  } else if (code == 127) {
    result.status = ProcessStatus::NotStarted;  // the exec itself failed
  } else {
    result.status = ProcessStatus::Crashed;
  }
  return result;
}

void limit_own_address_space(uint64_t extra_bytes) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(HELPER_NO_ANSWER);  // the starter is already gone
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  if (pages == 0) return;
  uint64_t now = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  rlimit as{now + extra_bytes, now + extra_bytes};
  ::setrlimit(RLIMIT_AS, &as);
}

}  // namespace vorlisk
