// The process and the programs it runs: its own executable, programs run and
// waited for or left to run, helper programs under limits, another process's
// end, the calling thread's background priority. LinuxProcessControl is the
// real one; a test fakes this interface alone (a recording starter, a helper
// program that answers what the test says).
//
// Every member may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/limited_process.h"
#include "platform/process_start.h"
#include "platform/process_wait.h"

namespace vorlisk {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // The running executable's path; a program run and waited for, its output
  // captured or its standard streams inherited (platform/process_start.h); a
  // helper program run under limits (platform/limited_process.h).
  virtual Result<std::string> executable_path() const = 0;
  virtual Result<ProgramOutcome> run_program_captured(const std::string& program,
                                                      const std::vector<std::string>& args) const = 0;
  virtual Result<ProgramOutcome> run_program_inherited(const std::string& program,
                                                       const std::vector<std::string>& args) const = 0;
  virtual ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                            const ProcessLimits& limits) const = 0;
  // Programs started and left to run (opener, installer, successor).
  virtual ProcessStarter& process_starter() const = 0;
  // Handing over to a successor program (platform/process_start.h): the first
  // of `folders` that holds an executable `name`, "" when none (never PATH);
  // `program` started and awaited until it runs `expected` (a starter that asks
  // and then execs it), as start_and_await_exec.
  virtual std::string find_program(const std::string& name, const std::vector<std::string>& folders) const = 0;
  virtual Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& expected,
                                      std::chrono::milliseconds timeout) const = 0;
  // Waiting for another process to end.
  virtual ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const = 0;
  // The calling thread's background priority (failures ignored).
  virtual void enter_background_mode() const = 0;
  virtual void leave_background_mode() const = 0;
};

class LinuxProcessControl : public ProcessControl {
 public:
  Result<std::string> executable_path() const override;
  Result<ProgramOutcome> run_program_captured(const std::string& program,
                                              const std::vector<std::string>& args) const override;
  Result<ProgramOutcome> run_program_inherited(const std::string& program,
                                               const std::vector<std::string>& args) const override;
  ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                    const ProcessLimits& limits) const override;
  ProcessStarter& process_starter() const override;
  std::string find_program(const std::string& name, const std::vector<std::string>& folders) const override;
  Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& expected,
                              std::chrono::milliseconds timeout) const override;
  ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const override;
  void enter_background_mode() const override;
  void leave_background_mode() const override;
};

// Background mode of the calling thread for one scope, left on every way out of it.
class BackgroundScope {
 public:
  explicit BackgroundScope(const ProcessControl& processes) : processes_(processes) {
    processes_.enter_background_mode();
  }
  ~BackgroundScope() { processes_.leave_background_mode(); }
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  const ProcessControl& processes_;
};

}  // namespace vorlisk
