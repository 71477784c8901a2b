// Programs start with posix_spawn; bodies run in a child through
// fork and a pidfd, so that the parent waits for the child's end as an event
// (poll on the pidfd) with a bound. The account tools run through the
// program's own runner; two test processes that change the account files at
// once make one of the tools fail on the files' lock, so each call is retried.
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process_start.h"

namespace vorlisk::testing {

// The pointer arrays borrow the strings of `argv` and `env`, which outlive the spawn call; the
// casts are there because posix_spawn takes `char* const[]`. Both arrays must end in a null
// pointer, the only mark of their length.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& out_file, const std::string& err_file) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child, so the test's own descriptors 0 to 2 stay as they are. With
  // /dev/null as input, a program that reads it meets the end at once instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn, unlike posix_spawnp, does not search PATH for a name without a slash, so
  // `argv[0]` has to be a path. After a failure the pid is unspecified; -1 makes started(), wait()
  // and the destructor see no child.
  if (posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A positive pid_ means a child not yet reaped, so the number cannot have passed to another
  // process. The waitpid after the kill keeps a zombie from staying behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // With WNOHANG waitpid answers 0 while the child runs and its pid once it has ended, which also
  // reaps it and fills `status`.
  bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
  if (!ended) return std::nullopt;
  // The system may reuse a reaped pid, so it is forgotten here; otherwise the destructor could
  // kill a stranger. A second wait() therefore answers nothing, and started() turns false.
  pid_ = -1;
  ChildExit e;
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : -1;
  e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return e;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The check comes before the deadline, so `ready` runs at least once even with a bound of 0.
    // With 50 ms and an instant check it runs at about 0, 20, 40 and 60 ms, and only the last miss
    // answers false.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}


namespace {

int reap(pid_t pid) {
  int status = 0;
  // A signal handled by the test can interrupt the blocking wait; the child is then still
  // unreaped, so the wait starts again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit codes are 0 to 255, so the negative CHILD_KILLED cannot be mistaken for one.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return CHILD_KILLED;
}

std::optional<LocalUser> lookup(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown name is no error for getpwnam_r: it answers 0 and leaves `found` null, hence both
  // tests. The text fields of `pw` point into `buf`, so only the two ids leave this function.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return LocalUser{found->pw_uid, found->pw_gid};
}

bool group_exists(const std::string& name) {
  // The buffer has to hold the group's whole member list as well as its name.
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  return getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

std::string run_tool(const std::string& name, const std::vector<std::string>& args, int also_ok) {
  std::string program = find_program(name, system_program_folders());
  if (program.empty()) return name + " is not installed";
  std::string last;
  // The pauses grow from 100 ms to 2 s and add up to 21 s (100 ms times 1 + 2 + ... + 20). A
  // lasting failure takes that long to be reported, since exit codes do not tell it from a lock; a
  // tool that is missing or cannot be run returns at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto ran = run_program_captured(program, args);
    if (!ran) return ran.error();
    if (ran->exit_code == 0 || (also_ok != 0 && ran->exit_code == also_ok)) return "";
    last = name + " exited with " + std::to_string(ran->exit_code) + ": " + ran->output;
    // The account files are locked by another tool for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  return last;
}

const std::vector<NotARegularFile>& not_regular_files() {
  // mkfifo and symlink both refuse a path that exists, so `make` needs a free one.
  static const std::vector<NotARegularFile> files = {
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a link to /dev/zero", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); }},
  };
  return files;
}

int run_in_child(const std::function<int()>& body, std::chrono::milliseconds bound) {
  pid_t pid = fork();
  if (pid < 0) return CHILD_KILLED;
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, which
  // could otherwise be written twice. The mask keeps the low eight bits: an answer of -1 arrives
  // as 255, and 256 as 0.
  if (pid == 0) _exit(body() & 0xFF);
  return wait_child(pid, bound);
}

bool child_ended(pid_t pid) {
  siginfo_t info{};
  // waitid answers 0 both for a running and for an ended child; only si_pid, zeroed beforehand,
  // tells them apart. WNOWAIT leaves the child for wait_child to reap. An error, such as no such
  // child, counts as ended, so a loop polling this does not go on forever.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

int wait_child(pid_t pid, std::chrono::milliseconds bound) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    // Zero means the bound passed with no event. The child is not reaped yet, so the pid is still
    // its own; it is killed first, as reap() blocks until it ends.
    if (ready == 0) {
      kill(pid, SIGKILL);
      reap(pid);
      return CHILD_TIMED_OUT;
    }
  }
  return reap(pid);
}

std::string why_accounts_stay_off() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options ... - type source ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // The number of optional fields before the dash varies, so the type is found from the dash and
    // not by counting. In "36 25 0:31 / /etc rw - overlay overlay rw" the fifth field is /etc and
    // the word after the dash is overlay.
    const size_t dash = line.find(" - ");
    if (point != "/etc" || dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type == "overlay") return "";
  }
  return "accounts and groups are made only in an /etc of the test's own: run this test through ctest "
         "(or tests/support/private_etc.sh PROGRAM)";
}

std::optional<LocalUser> ensure_local_user(const std::string& name, std::string& why) {
  // An account that exists is returned before the checks for root and the overlay, so those bind
  // only when one must be made.
  if (auto user = lookup(name)) return user;
  if (geteuid() != 0) {
    why = "making the local account " + name + " needs root";
    return std::nullopt;
  }
  if (why = why_accounts_stay_off(); !why.empty()) return std::nullopt;
  // useradd answers 9 when another test made the account meanwhile.
  why = run_tool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, 9);
  if (!why.empty()) return std::nullopt;
  // The ids are read back from the account database, which also covers an account another test
  // made first.
  auto user = lookup(name);
  if (!user) why = "useradd made no account " + name;
  return user;
}

std::optional<AccountGroups> local_account(const std::string& name, std::string& why) {
  std::optional<LocalUser> user = ensure_local_user(name, why);
  if (!user) return std::nullopt;
  std::optional<AccountGroups> groups = account_groups_of(user->uid);
  if (!groups) why = "no groups for the account " + name;
  return groups;
}

bool become(const AccountGroups& who) {
  std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  // The order matters: setgroups and setgid need the privilege that setuid gives up. For root,
  // setuid also replaces the saved user, so there is no way back, and a refusal midway leaves the
  // earlier steps in force.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0;
}

std::string ensure_local_group(const std::string& name) {
  if (group_exists(name)) return "";
  if (geteuid() != 0) return "making the group " + name + " needs root";
  if (std::string why = why_accounts_stay_off(); !why.empty()) return why;
  // groupadd answers 9 when the name is already taken, here by a test that made the group after
  // the check above.
  return run_tool("groupadd", {"-r", name}, 9);
}

std::string set_group_member(const std::string& user, const std::string& group, bool member) {
  if (std::string why = why_accounts_stay_off(); !why.empty()) return why;
  // gpasswd -d answers 3 when the user is not a member.
  return member ? run_tool("gpasswd", {"-a", user, group}) : run_tool("gpasswd", {"-d", user, group}, 3);
}

}  // namespace vorlisk::testing
