// Starting other programs: always by an argument list handed to the system as
// it is, never through a shell, so no character of a path or argument can change
// what runs. Two ways:
//  - started and left to run (ProcessStarter): the opener of open and reveal,
//    the update installer, the successor of a restart;
//  - run and waited for (run_program_*): the helper install's systemctl and
//    pkexec; only an absolute program path, standard input empty, the exit code
//    answered.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

// The full path of the running executable.
Result<std::string> current_executable_path();
// `file` in the folder of the running executable (where the program's modules lie).
Result<std::string> beside_executable(const std::string& file);

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts `program` (a name without "/" is looked up on PATH) with `args` as
  // its arguments after the program name. Answers once the program has been
  // started, or the system's description of why it could not be
  // ("No such file or directory (os error 2)"). Never waits for the program.
  virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts the program file at `path` (no look-up) so that the file may be
  // removed as soon as this answers, also when it is a "#!" script whose
  // interpreter opens it only later. The system's starter runs it from a
  // descriptor the program inherits (its name there is "/dev/fd/3"); the plain
  // start is the fallback.
  virtual Status start_file(const std::string& path, const std::vector<std::string>& args) {
    return start(path, args);
  }
};

// The machine's own starter: the child gets its own session, default signal
// handling, the standard handles of this process and none of its other
// descriptors; it is reaped in the background when it ends.
ProcessStarter& system_process_starter();

struct ProgramOutcome {
  int exit_code = 0;   // the program's exit code; 128 + the signal when a signal ended it
  std::string output;  // what it wrote, standard output then standard error (when captured)
};

// Starts `program` (an absolute path; anything else is refused, never looked
// up) with `args` after the program path, with standard output and standard
// error captured, and waits for it. Errors: the system's text when it cannot be
// started or waited for.
Result<ProgramOutcome> run_program_captured(const std::string& program, const std::vector<std::string>& args);

// The same with the caller's standard output and standard error; `output` stays
// empty.
Result<ProgramOutcome> run_program_inherited(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (an absolute path) with `args`, in its own session, and
// waits until that process runs a program whose argument list begins with
// `expected` (for a starter that asks and then execs it, such as pkexec):
// success then, with the process left to run. Errors: the system's text when
// it cannot be started; "{program} ended with exit code {N}" when it ends
// first; "{program} did not start {expected[0]} within {S} s" after `timeout`
// (the process is left to run).
Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& expected, std::chrono::milliseconds timeout);

// The first of `folders` that holds an executable `name`, joined; "" when none.
std::string find_program(const std::string& name, const std::vector<std::string>& folders);
// The system's own program folders, where privileged callers look (never PATH).
const std::vector<std::string>& system_program_folders();

}  // namespace vorlisk
