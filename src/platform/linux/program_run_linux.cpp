// posix_spawn with an explicit argument vector and the caller's environment.
// Captured output comes through one pipe for both streams, read to its end
// before the wait, so a talkative program never blocks on a full pipe.
#include "platform/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os_error.h"

extern char** environ;

namespace vorlisk {
namespace {

// Gives the program an empty standard input; without capture, its output goes to the caller's own
// descriptors 1 and 2. Only an absolute path is accepted, so neither PATH nor the current folder
// decides what runs; a bare "ls" fails with ENOENT before anything starts.
Result<ProgramOutcome> run(const std::string& program, const std::vector<std::string>& args, bool capture) {
  if (program.empty() || program[0] != '/') return make_error(os_error_text(ENOENT));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Both pipe ends close at the exec; the child keeps only the copies dup2 puts on 1 and 2, which
  // do not carry the close-on-exec flag.
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  }
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramOutcome outcome;
  if (capture) {
    // The parent's write end has to go before the reading starts: read reports the end only once
    // no process holds a write end, so keeping this one would block forever.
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
  // Checked only now so that a failed start has also closed both pipe ends; there is no child to
  // wait for.
  if (err != 0) return make_error(os_error_text(err));
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return make_error(os_error_text(errno));
  // A program killed by a signal answers 128 plus its number, as shells do: SIGKILL (9) gives 137.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace

Result<ProgramOutcome> run_program_captured(const std::string& program, const std::vector<std::string>& args) {
  return run(program, args, true);
}

Result<ProgramOutcome> run_program_inherited(const std::string& program, const std::vector<std::string>& args) {
  return run(program, args, false);
}

// The first folder in the given order wins. stat follows symbolic links, so a link to an
// executable regular file counts; an empty string means no folder had one.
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

Result<std::string> current_executable_path() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return make_error(os_error_text(errno));
  // readlink writes no terminating 0; its count sets the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace vorlisk
