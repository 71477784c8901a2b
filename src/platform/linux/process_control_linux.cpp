// The process and its programs on this machine: each member is the Linux mechanism of its header.
#include "platform/process_control.h"

#include "platform/thread_priority.h"

namespace vorlisk {

// Resolved from /proc/self/exe on each call; nothing is cached here.
Result<std::string> LinuxProcessControl::executable_path() const { return current_executable_path(); }
Result<ProgramOutcome> LinuxProcessControl::run_program_captured(const std::string& program,
                                                                 const std::vector<std::string>& args) const {
  // The vorlisk:: qualifier is needed here and in the members below that share their name with a
  // free function: inside the class the bare name finds the member first, which would then call
  // itself without end.
  return vorlisk::run_program_captured(program, args);
}
Result<ProgramOutcome> LinuxProcessControl::run_program_inherited(const std::string& program,
                                                                  const std::vector<std::string>& args) const {
  return vorlisk::run_program_inherited(program, args);
}
ProcessResult LinuxProcessControl::run_limited_process(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const ProcessLimits& limits) const {
  return vorlisk::run_limited_process(program, args, limits);
}
// Returns a reference, so the caller gets the starter itself to use and does not own it.
ProcessStarter& LinuxProcessControl::process_starter() const { return system_process_starter(); }
std::string LinuxProcessControl::find_program(const std::string& name,
                                              const std::vector<std::string>& folders) const {
  return vorlisk::find_program(name, folders);
}
Status LinuxProcessControl::start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& expected,
                                                 std::chrono::milliseconds timeout) const {
  // The timeout is passed on unchanged; the waiting is done in the free function, and its Status
  // is returned as it comes.
  return vorlisk::start_and_await_exec(program, args, expected, timeout);
}
ProcessWait LinuxProcessControl::wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const {
  return vorlisk::wait_for_process_exit(pid, timeout);
}
// This class keeps no record of the mode, so matching each enter with a leave is up to the caller.
void LinuxProcessControl::enter_background_mode() const { vorlisk::enter_background_mode(); }
void LinuxProcessControl::leave_background_mode() const { vorlisk::leave_background_mode(); }

}  // namespace vorlisk
