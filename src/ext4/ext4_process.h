// The ext2/3/4 read in a process of its own (the program vorlisk-ext4-read),
// so that a damaged or hostile volume that makes libext2fs crash, loop or grow
// can take down only that process: it runs with limits on processor time,
// wall-clock time and address space, and its answer is read with a size cap
// and decoded with every count checked (ext4/ext4_wire.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "ext4/ext4_reader.h"
#include "platform/limited_process.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr const char* EXT4_READ_HELPER_NAME = "vorlisk-ext4-read";

struct Ext4ReadLimits {
  uint64_t memory_bytes = uint64_t{8} << 30;   // address space the helper may add after its start
  ProcessLimits process = [] {
    ProcessLimits limits;
    limits.cpu_seconds = 600;
    limits.wall_time = std::chrono::minutes(20);
    limits.max_output_bytes = size_t{4} << 30;
    return limits;
  }();
  std::string helper;  // the program; empty: beside this executable, else the build tree's
};

// The limits of a read of a volume of `device_bytes`: memory for the records a
// volume of that size can hold, and a wall limit that grows with the size
// from a minute for a small one (a busy machine's start-up included) to an
// hour; the answer's cap as before.
Ext4ReadLimits ext4_read_limits(uint64_t device_bytes);

// Reads `source` in the helper, which is handed the device opened here
// read-only and reads it confined (platform/confinement.h): it opens nothing
// and asks the system nothing of the mounted tree. `source.device_bytes`
// sizes nothing here; `limits.process.cancel` ends the helper. Errors: the
// reader's own texts, "the reader of {device} failed ({how})" when the helper
// crashed, hit a limit, was cancelled, was not started or confined, or
// answered too much, and the decoder's refusal of a damaged answer.
Result<Ext4Read> read_ext4_in_helper(const Platform& platform, const Ext4Source& source,
                                     const Ext4ReadLimits& limits = {});

// The helper's path: beside the running executable when there, else where the
// build put it.
std::string ext4_read_helper_path(const Platform& platform);

}  // namespace vorlisk
