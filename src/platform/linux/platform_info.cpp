// Linux answers for the machine queries: sched_getaffinity for the processors the process may use.
#include "platform/platform_info.h"

#include <sched.h>
#include <unistd.h>


namespace vorlisk {

PlatformInfo platform_info() {
  return PlatformInfo{"/", "linux", "Trash", "Files", KeyNames{"Ctrl", "Alt", "Shift", "Super"}};
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

unsigned logical_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace vorlisk
