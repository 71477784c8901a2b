// A program run by a test as a process of its own: started without a shell with
// exactly the given environment, its standard output and error going to files,
// waited for with a bound, and ended with SIGKILL if the test lets it go while
// it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace vorlisk::testing
