// The parse of a subvolume's items in a process of its own (the program
// vorlisk-btrfs-read), so that crafted items that make the parser crash, loop
// or grow can take down only that process: it gets the items as its input (an
// in-memory file no one can change), confines itself (platform/confinement.h)
// before it reads a byte of them, runs with limits on processor time,
// wall-clock time and address space, and its answer is read with a size cap
// and decoded with every count checked (btrfs/btrfs_wire.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btrfs/btrfs_items.h"
#include "common/result.h"
#include "platform/limited_process.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr const char* BTRFS_READ_HELPER_NAME = "vorlisk-btrfs-read";

struct BtrfsReadLimits {
  uint64_t memory_bytes = 0;  // address space the helper may add after its start
  ProcessLimits process;
  std::string helper;  // the program; empty: beside this executable, else the build tree's
};

// The limits of a parse of `item_bytes` of items: memory for the items and a
// few times what they can make, processor and wall time that grow with them
// from a minute; an answer of at most a few times the items.
BtrfsReadLimits btrfs_read_limits(uint64_t item_bytes);

// Parses `items` (its parts one after the other) in the helper. Errors: the parser's own texts, "the reader
// of {name} failed ({how})" when the helper crashed, hit a limit, was
// cancelled, was not started or confined, or answered too much, and the
// decoder's refusal of a damaged answer.
Result<BtrfsRead> parse_btrfs_items_in_helper(const Platform& platform, const std::string& name,
                                              const std::vector<std::string>& items, const BtrfsSource& source,
                                              const BtrfsReadLimits& limits);

std::string btrfs_read_helper_path(const Platform& platform);

}  // namespace vorlisk
