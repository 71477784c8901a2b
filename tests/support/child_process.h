// A program run by a test as a process of its own: started without a shell with
// exactly the given environment, its standard output and error going to files,
// waited for with a bound, and ended with SIGKILL if the test lets it go while
// it still runs. Also a body run in a forked child with a
// bound (so a body that would hang or grow without end cannot hold the test),
// and local accounts and groups made with the system's own tools for the tests
// that connect as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"

namespace vorlisk::testing {

struct ChildExit {
  bool exited = false;  // ended by exit() with `code`
  int code = -1;
  int signal = 0;       // else the signal that ended it
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_file,
               const std::string& err_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to `bound` for the process to end; none while it still runs.
  std::optional<ChildExit> wait(std::chrono::milliseconds bound = std::chrono::minutes(1));

 private:
  pid_t pid_ = -1;
};

// Polls `ready` every 20 ms until it holds or `bound` has passed.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::minutes(1));


inline constexpr int CHILD_TIMED_OUT = -1;
inline constexpr int CHILD_KILLED = -2;

// Forks; the child runs `body` and ends with its answer as the exit code
// (0 to 255). Answers that code, CHILD_KILLED when a signal ended the child, or
// CHILD_TIMED_OUT when it had not ended within `bound` (it is killed then).
// Call it while the test has no threads of its own running.
int run_in_child(const std::function<int()>& body, std::chrono::milliseconds bound = std::chrono::minutes(1));
// The end of the forked child `pid` as run_in_child answers it (the child is
// killed at the bound), and whether it has ended (it is not reaped then).
int wait_child(pid_t pid, std::chrono::milliseconds bound);
bool child_ended(pid_t pid);

// Ways to put something that is no regular file at a path: a FIFO (a reader
// that opens it waits for a writer) and a link to /dev/zero (a reader never
// reaches its end).
struct NotARegularFile {
  const char* name;
  std::function<void(const std::string& path)> make;
};
const std::vector<NotARegularFile>& not_regular_files();

// Runs a tool of the system's folders (useradd, setfacl) with `args`, again
// for a while when it fails (the account files may be locked by another tool
// for a moment); its output on failure, "" on success or an exit code of
// `also_ok`.
std::string run_tool(const std::string& name, const std::vector<std::string>& args, int also_ok = 0);

// Why accounts and groups may not be made here: "" where /etc is the
// overlay of tests/support/private_etc.sh (ctest runs the programs that make
// them so), else the reason. Every routine below that would write the account
// files refuses with it, so a program run by hand never changes the machine.
std::string why_accounts_stay_off();

// A local account for the tests (made with useradd, no home, no login shell,
// when it does not exist yet); its uid and primary gid, or nothing with `why`.
struct LocalUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
std::optional<LocalUser> ensure_local_user(const std::string& name, std::string& why);
// The local account `name` (made as above when missing) with its groups from
// the group database; nothing with `why`.
std::optional<AccountGroups> local_account(const std::string& name, std::string& why);
// Takes on `who` in this process (a child of the test): its groups, its group,
// then its user; false when one is refused.
bool become(const AccountGroups& who);

// A system group (groupadd -r) when it does not exist yet; empty, or why not.
std::string ensure_local_group(const std::string& name);
// Adds `user` to `group`'s member list or takes it out (gpasswd); empty, or why not.
std::string set_group_member(const std::string& user, const std::string& group, bool member);

}  // namespace vorlisk::testing
