// What the program asks of the machine it runs on: the path separator and the
// operating-system name that `platform_info` answers, the process id and the number of logical processors.
#pragma once

#include <string>
#include <string_view>

namespace vorlisk {

struct PlatformInfo {
  std::string separator;  // "/" here
  std::string os;         // "linux" here
};

PlatformInfo platform_info();

// The process id in decimal form for the log.
unsigned long current_process_id();

// The logical processors this process may run on; 0 when that cannot be read.
unsigned logical_processor_count();

}  // namespace vorlisk
