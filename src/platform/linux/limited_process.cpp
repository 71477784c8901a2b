// posix_spawn (which does not copy this process's memory, however large it is)
// with file actions: the answer pipe on fd 1, /dev/null on 0 and 2, the
// progress pipe on fd 3 when asked for, the input file (opened here, read-only,
// no link followed) on fd 4 when asked for, everything above closed. Right after the
// spawn the parent sets the child's processor-time limit (SIGXCPU, then SIGKILL
// one second later) and forbids core files with prlimit. It reads the pipe (and
// the progress pipe beside it) with poll until end of file, the size cap,
// the deadline or the cancel flag, kills the child on any of the last three and
// always reaps it.
#include "platform/limited_process.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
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

// The input a helper is handed: a block device or a regular file, opened
// once without following a link, above the descriptors the spawn sets up.
int open_input(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int above = -1;
  if (::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    above = ::fcntl(fd, F_DUPFD_CLOEXEC, INPUT_FD + 1);
  }
  ::close(fd);
  return above;
}

constexpr size_t ANSWER_READ_BYTES = size_t{1} << 20;

// Bytes handed to a helper as its input: an in-memory file, sealed against
// every change, above the descriptors the spawn sets up.
int input_of_bytes(const std::vector<std::string>& parts) {
  const int fd = ::memfd_create("vorlisk-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool written = true;
  for (const std::string& part : parts) {
    for (size_t done = 0; written && done < part.size();) {
      const ssize_t n = ::write(fd, part.data() + done, part.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
  }
  int above = -1;
  if (written &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    above = ::fcntl(fd, F_DUPFD_CLOEXEC, INPUT_FD + 1);
  }
  ::close(fd);
  return above;
}

// The counts of the progress pipe, 8 bytes each, split across reads as they may be.
struct ProgressCounts {
  unsigned char partial[8] = {};
  size_t held = 0;

  // Reads what is there and hands on every whole count; false at the pipe's
  // end or failure (with `draining`, also when nothing more is there).
  bool read_from(int fd, const std::function<void(uint64_t)>& on_count, bool draining = false) {
    unsigned char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || (errno == EAGAIN && !draining);
    if (n == 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      partial[held++] = buffer[i];
      if (held < sizeof partial) continue;
      uint64_t count = 0;
      for (int b = 7; b >= 0; --b) count = (count << 8) | partial[b];
      held = 0;
      on_count(count);
    }
    return true;
  }
};

}  // namespace

const char* process_failure_text(ProcessStatus status) {
  switch (status) {
    case ProcessStatus::Crashed: return "it ended abnormally";
    case ProcessStatus::TimedOut: return "it took too long";
    case ProcessStatus::TooLarge: return "its answer was too large";
    case ProcessStatus::NotStarted: return "it could not be started";
    case ProcessStatus::Cancelled: return "it was cancelled";
    case ProcessStatus::NotConfined: return "it could not be confined";
    case ProcessStatus::NoAnswer: return "it gave no answer";
    case ProcessStatus::Done: break;
  }
  return "it gave no answer";
}

ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits) {
  ProcessResult result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int input = -1;
  if (!limits.input_file.empty() && (input = open_input(limits.input_file)) < 0) return result;
  if (limits.input_parts && input < 0 && (input = input_of_bytes(*limits.input_parts)) < 0) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (input >= 0) ::close(input);
    return result;
  }
  int progress_fds[2] = {-1, -1};
  if (limits.on_progress && ::pipe2(progress_fds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (input >= 0) ::close(input);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (progress_fds[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, progress_fds[1], PROGRESS_FD);
  } else if (input >= 0) {
    posix_spawn_file_actions_addopen(&actions, PROGRESS_FD, "/dev/null", O_WRONLY, 0);
  }
  // The input's copy lies above INPUT_FD, so no earlier action overwrote it.
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, INPUT_FD);
  posix_spawn_file_actions_addclosefrom_np(
      &actions, input >= 0 ? INPUT_FD + 1 : progress_fds[1] >= 0 ? PROGRESS_FD + 1 : STDERR_FILENO + 1);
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
  if (progress_fds[1] >= 0) ::close(progress_fds[1]);
  if (input >= 0) ::close(input);
  if (spawned != 0) {
    ::close(fds[0]);
    if (progress_fds[0] >= 0) ::close(progress_fds[0]);
    return result;
  }
  rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);
  rlimit core{0, 0};
  ::prlimit(pid, RLIMIT_CORE, &core, nullptr);
  if (limits.on_start) limits.on_start(static_cast<int>(pid));

  ProgressCounts progress;
  std::string output;
  bool too_large = false;
  bool timed_out = false;
  bool cancelled = false;
  const int64_t poll_step = limits.cancel ? CANCEL_POLL.count() : 1000;
  // A large answer comes in a few large reads (as large as the pipe, made
  // larger where the system allows), not in thousands of small ones.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(ANSWER_READ_BYTES));
  std::vector<char> buffer(ANSWER_READ_BYTES);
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
    // A negative descriptor (the progress pipe once it has ended) is skipped.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {progress_fds[0], POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), poll_step)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (p[1].revents != 0 && !progress.read_from(progress_fds[0], limits.on_progress)) {
      ::close(progress_fds[0]);
      progress_fds[0] = -1;
    }
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (output.size() + static_cast<size_t>(n) > limits.max_output_bytes) {
      too_large = true;
      break;
    }
    output.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (progress_fds[0] >= 0) {
    // What the helper reported before its answer ended is there already; what
    // a pipe holds at most, so a helper that goes on writing cannot hold us.
    if (!timed_out && !too_large && !cancelled && ::fcntl(progress_fds[0], F_SETFL, O_NONBLOCK) == 0) {
      for (int reads = 0; reads < 256 && progress.read_from(progress_fds[0], limits.on_progress, true); ++reads) {
      }
    }
    ::close(progress_fds[0]);
  }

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
  } else if (code == HELPER_NOT_CONFINED) {
    result.status = ProcessStatus::NotConfined;
  } else if (code == HELPER_NO_ANSWER) {
    result.status = ProcessStatus::NoAnswer;
  } else if (code == 127) {
    result.status = ProcessStatus::NotStarted;  // the exec itself failed
  } else {
    result.status = ProcessStatus::Crashed;
  }
  return result;
}

void report_progress(uint64_t count) {
  // Checked once: the descriptor is there only when the starter asked for it.
  static const bool open = [] {
    ::signal(SIGPIPE, SIG_IGN);  // a starter that stopped reading is no reason to die
    return ::fcntl(PROGRESS_FD, F_GETFD) >= 0;
  }();
  if (!open) return;
  unsigned char bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(count >> (8 * b));
  // Whole: a pipe write of 8 bytes is never split.
  (void)!::write(PROGRESS_FD, bytes, sizeof bytes);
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

std::optional<uint64_t> input_size() {
  struct stat st;
  if (::fstat(INPUT_FD, &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && ::ioctl(INPUT_FD, BLKGETSIZE64, &bytes) == 0) return bytes;
  return std::nullopt;
}

std::optional<std::string> read_input(uint64_t bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (size_t got = 0; got < out.size();) {
    const ssize_t n = ::pread(INPUT_FD, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

int input_descriptor_copy() { return ::fcntl(INPUT_FD, F_DUPFD_CLOEXEC, 0); }

}  // namespace vorlisk
