// What the program asks of the machine it runs on: the path separator, the
// operating-system name and the words of its desktop that `platform_info`
// answers, the process id and the number of logical processors.
#pragma once

#include <string>
#include <string_view>

namespace vorlisk {

// The names this desktop gives the modifier keys, as a shortcut spells them.
struct KeyNames {
  std::string ctrl;   // "Ctrl"
  std::string alt;    // "Alt"
  std::string shift;  // "Shift"
  std::string super;  // "Super": the key with the system's logo, which pages see as Meta
};

struct PlatformInfo {
  std::string separator;     // "/" here
  std::string os;            // "linux" here
  std::string trash;         // where deleted files go: "Trash" here
  std::string file_manager;  // what opens and reveals folders: "Files" here
  KeyNames keys;
};

PlatformInfo platform_info();

// The process id in decimal form for the log.
unsigned long current_process_id();

// The logical processors this process may run on; 0 when that cannot be read.
unsigned logical_processor_count();

}  // namespace vorlisk
