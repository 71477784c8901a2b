/*
 * Reads the processor time used by the calling thread alone, or zero when the clock fails.
 */
#include <time.h>

#include "platform/thread_cpu.h"

namespace vorlisk {

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

}  // namespace vorlisk
