// posix_spawnp reports a failed exec (program missing, not executable) as its
// own result, so a start that fails is an error here and never a child that
// exits at once. The child is put in a new session so that it outlives this
// process and its terminal, gets default signal handling and an empty signal
// mask, and inherits only descriptors 0 to 2: a held descriptor (the shutdown
// mark's socket above all) must not live on in an installer. A detached thread
// waits for the child so that it leaves no zombie.
#include "platform/process_start.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/os_error.h"

extern char** environ;

namespace vorlisk {
namespace {

class SystemProcessStarter final : public ProcessStarter {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    if (program.empty()) return make_error(os_error_text(ENOENT));
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty_mask, all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return make_error(os_error_text(rc));
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

ProcessStarter& system_process_starter() {
  static SystemProcessStarter starter;
  return starter;
}

}  // namespace vorlisk
