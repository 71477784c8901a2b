// Running a piece of untrusted-input work where it cannot take the program down:
// in a separate process with limits on processor time, memory and wall-clock
// time, its answer coming back as bytes with a size cap. Used for document
// parsers that a crafted file could crash, hang or make grow without end.
//
// The work runs in a copy of the calling process (on Linux a fork), so it sees
// the caller's memory as it was at the call; nothing it changes comes back but
// its answer. It must not rely on other threads of the caller, which do not
// exist in the copy. Its standard output and error go nowhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorlisk {

struct IsolationLimits {
  uint32_t cpu_seconds = 30;                      // processor time of the work
  uint64_t memory_bytes = 1ull << 30;             // address space the work may add to the process's
  std::chrono::milliseconds wall_time{60'000};    // from the start until the answer is in
  size_t max_output_bytes = 64u << 20;            // a longer answer counts as a failure
};

enum class IsolatedStatus : uint8_t {
  Done,        // the work answered; `output` holds the answer
  NoAnswer,    // the work ran to its end and answered nothing
  Crashed,     // it ended by a signal, an exception or a limit (processor time, memory)
  TimedOut,    // it was still running at the wall-clock limit and was killed
  TooLarge,    // its answer was longer than the cap
  NotStarted,  // no process could be made
};

struct IsolatedResult {
  IsolatedStatus status = IsolatedStatus::NotStarted;
  std::string output;  // only with Done
};

// Runs `work` under `limits` and waits for it. Never throws; safe to call from
// several threads at once.
IsolatedResult run_isolated(const std::function<std::optional<std::string>()>& work, const IsolationLimits& limits);

}  // namespace vorlisk
