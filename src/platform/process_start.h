// Starting another program and leaving it to run: by an argument list, never
// through a shell, without waiting for it to end. Open and reveal start the
// desktop's opener this way, and the update install starts its installer.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts `program` (a name without "/" is looked up on PATH) with `args` as
  // its arguments after the program name. Answers once the program has been
  // started, or the system's description of why it could not be
  // ("No such file or directory (os error 2)"). Never waits for the program.
  virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The machine's own starter: the child gets its own session, the standard
// handles of this process and none of its other descriptors; it is reaped in
// the background when it ends.
ProcessStarter& system_process_starter();

}  // namespace vorlisk
