// Blocks of a device read in the order they lie on it: the blocks wanted are
// sorted by number, neighbours merged into reads of at most MAX_READ_BYTES,
// and the reads shared among READ_THREADS threads, each handing every block to
// the caller as soon as it is in. A failed read is tried again block by block,
// so that one bad block fails only itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/device_reads.h"

namespace vorlisk {

inline constexpr size_t MAX_READ_BYTES = size_t{1} << 20;
inline constexpr unsigned READ_THREADS = 8;

// A block wanted, and the caller's mark for it (several marks may want the
// same block).
struct WantedBlock {
  uint64_t block = 0;
  size_t mark = 0;
};

// Reads the `wanted` blocks of `block_size` bytes (the list is sorted in
// place) and calls `take(mark, bytes)` for each, from any of the threads at
// once, with the block's bytes or nullptr when it could not be read. The
// bytes may be changed; they are gone when `take` returns. An exception from
// `take` or from memory ends the read and is thrown to the caller once every
// thread has ended.
void read_sorted_blocks(DeviceReads& device, size_t block_size, std::vector<WantedBlock>& wanted,
                        const std::function<void(size_t mark, unsigned char* bytes)>& take);

}  // namespace vorlisk
