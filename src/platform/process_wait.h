// Waiting for another process to end, for the hand-over between an exiting and a
// starting instance.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorlisk {

enum class ProcessWait : uint8_t {
  Ended,     // the process ended within the time
  TimedOut,  // it still runs
  NotFound,  // no such process (or it cannot be watched): nothing was waited for
};

// Waits up to `timeout` for process `pid` to end.
ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout);

}  // namespace vorlisk
