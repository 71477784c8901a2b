// Every start goes through one posix_spawn set-up. posix_spawn reports a failed
// exec (program missing, not executable) as its own result, so a start that
// fails is an error here and never a child that exits at once. Every child gets
// default signal handling and an empty signal mask (whatever this thread
// blocks) and inherits only descriptors 0 to 2: a held descriptor (the shutdown
// mark's socket above all) must not live on in an installer or a successor.
// A started program also gets its own session, so that it outlives this
// process and its terminal, and a detached thread waits for it so that it
// leaves no zombie. A waited-for program keeps the session (pkexec may ask on
// the terminal) and gets an empty standard input; its captured output comes
// through one pipe for both streams, read to its end before the wait, so a
// talkative program never blocks on a full pipe.
#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/os_error.h"

extern char** environ;

namespace vorlisk {
namespace {

struct Launch {
  bool search_path = false;  // a name without "/" is looked up on PATH
  bool own_session = false;
  bool empty_stdin = false;
  int output_fd = -1;        // becomes standard output and standard error when set
  int program_fd = -1;       // becomes descriptor 3 when set, the only one kept past 2
};

// Starts the program; answers its process id or the system's error number.
int spawn_program(const std::string& program, const std::vector<std::string>& args, const Launch& how, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (how.empty_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (how.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, how.output_fd, 2);
  }
  if (how.program_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.program_fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (how.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  int rc = how.search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                           : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// A detached thread waits for the program, so that it leaves no zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class SystemProcessStarter final : public ProcessStarter {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    if (program.empty()) return make_error(os_error_text(ENOENT));
    Launch how;
    how.search_path = true;
    how.own_session = true;
    pid_t pid = -1;
    if (int rc = spawn_program(program, args, how, pid); rc != 0) return make_error(os_error_text(rc));
    reap_in_background(pid);
    return {};
  }

  // The kernel opens "/dev/fd/3" for the exec and hands that same name to a
  // script's interpreter, which opens it again; both reach the file through
  // the descriptor, whatever happens to its name.
  Status start_file(const std::string& path, const std::vector<std::string>& args) override {
    if (path.empty() || path[0] != '/') return make_error(os_error_text(ENOENT));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return make_error(os_error_text(errno));
    if (fd == 3) {
      // dup2 onto itself would leave it closed at the exec.
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
      ::close(fd);
      if (moved < 0) return make_error(os_error_text(errno));
      fd = moved;
    }
    Launch how;
    how.own_session = true;
    how.program_fd = fd;
    pid_t pid = -1;
    const int rc = spawn_program("/dev/fd/3", args, how, pid);
    ::close(fd);
    if (rc != 0) return make_error(os_error_text(rc));
    reap_in_background(pid);
    return {};
  }
};

Result<ProgramOutcome> run_waited(const std::string& program, const std::vector<std::string>& args, bool capture) {
  if (program.empty() || program[0] != '/') return make_error(os_error_text(ENOENT));
  int fds[2] = {-1, -1};
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  Launch how;
  how.empty_stdin = true;
  how.output_fd = fds[1];
  pid_t pid = -1;
  int err = spawn_program(program, args, how, pid);
  ProgramOutcome outcome;
  if (capture) {
    close(fds[1]);
    if (err == 0) {
      char buf[4096];
      for (;;) {
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got > 0) {
          outcome.output.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          break;
        }
      }
    }
    close(fds[0]);
  }
  if (err != 0) return make_error(os_error_text(err));
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return make_error(os_error_text(errno));
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace

Result<std::string> current_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return make_error(os_error_text(errno));
  if (static_cast<size_t>(n) >= sizeof buf) return make_error(os_error_text(ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> beside_executable(const std::string& file) {
  Result<std::string> exe = current_executable_path();
  if (!exe) return exe;
  size_t slash = exe->rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : exe->substr(0, slash);
  return folder + "/" + file;
}

ProcessStarter& system_process_starter() {
  static SystemProcessStarter starter;
  return starter;
}

Result<ProgramOutcome> run_program_captured(const std::string& program, const std::vector<std::string>& args) {
  return run_waited(program, args, true);
}

Result<ProgramOutcome> run_program_inherited(const std::string& program, const std::vector<std::string>& args) {
  return run_waited(program, args, false);
}

Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& expected, std::chrono::milliseconds timeout) {
  if (program.empty() || program[0] != '/') return make_error(os_error_text(ENOENT));
  Launch how;
  how.own_session = true;
  pid_t pid = -1;
  if (int rc = spawn_program(program, args, how, pid); rc != 0) return make_error(os_error_text(rc));
  std::string want;
  for (const std::string& a : expected) want.append(a).push_back('\0');
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return make_error(program + " ended with exit code " + std::to_string(code));
    }
    // The same process id runs the expected program once the starter has
    // exec'd it; its argument list shows which program that is.
    int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string got(want.size(), '\0');
      ssize_t n = ::read(fd, got.data(), got.size());
      ::close(fd);
      if (n == static_cast<ssize_t>(want.size()) && got == want) {
        // Reaped in the background, like every started program.
        reap_in_background(pid);
        return {};
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      reap_in_background(pid);
      return make_error(program + " did not start " + (expected.empty() ? std::string() : expected[0]) + " within " +
                        std::to_string(timeout.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string find_program(const std::string& name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

const std::vector<std::string>& system_program_folders() {
  static const std::vector<std::string> folders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return folders;
}

}  // namespace vorlisk
