// Running another program and waiting for it: always an absolute program path
// and an argument list handed to the system as they are (no shell, no command
// text put together from a path), standard input empty.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

struct ProgramOutcome {
  int exit_code = 0;   // the program's exit code; 128 + the signal when a signal ended it
  std::string output;  // what it wrote, standard output then standard error (when captured)
};

// Starts `program` (an absolute path) with `args` after the program path, with
// standard output and standard error captured, and waits for it. Errors: the
// system's text when it cannot be started or waited for.
Result<ProgramOutcome> run_program_captured(const std::string& program, const std::vector<std::string>& args);

// The same with the caller's standard output and standard error; `output` stays
// empty.
Result<ProgramOutcome> run_program_inherited(const std::string& program, const std::vector<std::string>& args);

// The first of `folders` that holds an executable `name`, joined; "" when none.
std::string find_program(const std::string& name, const std::vector<std::string>& folders);
// The system's own program folders, where privileged callers look (never PATH).
const std::vector<std::string>& system_program_folders();

// The full path of the running executable. Errors: the system's text.
Result<std::string> current_executable_path();

}  // namespace vorlisk
