// Running untrusted-input work where it cannot take the program down: a helper
// program in its own process, with limits on processor time and wall-clock
// time, its answer read from its standard output with a size cap. Used for
// document parsers that a crafted file could crash, hang or make grow without
// end. The helper is started fresh (spawn and exec, never a copy of this
// process, whose other threads may hold locks a copy would inherit) with no
// inherited descriptors but its answer pipe; its standard input and error are
// /dev/null. Its address-space limit it sets itself (limit_own_address_space),
// relative to what it has after start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlisk {

struct ProcessLimits {
  uint32_t cpu_seconds = 30;                    // processor time of the helper
  // From the start until its answer is in. Generous: a helper started from a
  // background thread shares its low priority and may wait long for the
  // processor on a busy machine; the processor-time limit bounds its work.
  std::chrono::milliseconds wall_time{300'000};
  size_t max_output_bytes = 64u << 20;          // a longer answer counts as a failure
  // When set and raised, the helper is killed within CANCEL_POLL and the run
  // answers Cancelled; the flag must outlive the run.
  const std::atomic<bool>* cancel = nullptr;
  // When set, the helper gets a second pipe as descriptor PROGRESS_FD, and
  // every count it writes there (report_progress) is handed to this on the
  // waiting thread as it comes, so a long run shows how far it got.
  std::function<void(uint64_t)> on_progress;
  // When set, the file the starter opens for reading (no link followed; a
  // block device or a regular file) and hands the helper as INPUT_FD, so that
  // a helper without rights of its own reads it; one that cannot be opened so
  // makes the run NotStarted.
  std::string input_file;
  // When set (and no input_file), these bytes, one part after the other, are
  // the helper's INPUT_FD: an in-memory file that no one can change; they
  // must outlive the run.
  const std::vector<std::string>* input_parts = nullptr;
  // When set, called on the waiting thread with the helper's process id once
  // it runs (the process stays until the run returns).
  std::function<void(int)> on_start;
};

inline constexpr int PROGRESS_FD = 3;
inline constexpr int INPUT_FD = 4;

inline constexpr std::chrono::milliseconds CANCEL_POLL{50};

// Exit codes of a helper: 0 with the answer on standard output, or one of these.
inline constexpr int HELPER_NO_ANSWER = 101;  // it ran to its end and has nothing to say
inline constexpr int HELPER_TOO_LARGE = 103;  // its answer is over the cap it was given
inline constexpr int HELPER_NOT_CONFINED = 104;  // it could not give up its rights (platform/confinement.h)

enum class ProcessStatus : uint8_t {
  Done,        // exit code 0; `output` holds the answer
  NoAnswer,    // HELPER_NO_ANSWER
  Crashed,     // any other ending: a signal, a processor-time or memory limit, another code
  TimedOut,    // still running at the wall-clock limit: killed
  TooLarge,    // answer over the cap (or HELPER_TOO_LARGE)
  NotStarted,  // the program could not be started
  Cancelled,   // the cancel flag was raised: killed
  NotConfined, // HELPER_NOT_CONFINED: it read nothing
};

struct ProcessResult {
  ProcessStatus status = ProcessStatus::NotStarted;
  std::string output;  // only with Done
};

// How a run that did not end with an answer failed, in words for a reason
// ("it ended abnormally", "it took too long", ...).
const char* process_failure_text(ProcessStatus status);

// Runs `program` (a path, not searched in PATH) with `args` under `limits` and
// waits for it. Never throws; safe on several threads at once.
ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits);

// For a helper: sends how far it got (a count of its own, 8 bytes
// little-endian) to the starter's on_progress; nothing when the starter asked
// for none, or has stopped reading. Whether the pipe is there is looked at on
// the first call, so a helper makes it (with 0) before it opens any file.
void report_progress(uint64_t count);

// For a helper at its start: the address space it may still add to what it has
// now, and death when the process that started it ends.
void limit_own_address_space(uint64_t extra_bytes);

// For a helper: the size in bytes of the input its starter handed over (a
// block device's or a regular file's), nothing without one.
std::optional<uint64_t> input_size();

// For a helper: the first `bytes` bytes of that input, read by position (a
// confined helper may); nothing when it holds fewer or cannot be read.
std::optional<std::string> read_input(uint64_t bytes);
// For a helper: a fresh descriptor of that input, for a library that closes
// what it is given; -1 without one.
int input_descriptor_copy();

}  // namespace vorlisk
