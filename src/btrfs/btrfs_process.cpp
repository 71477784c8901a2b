// The helper gets its memory limit, the location's inode number, the sector
// size and the folders to read without contents as arguments, and the items as
// its input descriptor; its answer is btrfs_wire's encoding on its standard
// output.
#include "btrfs/btrfs_process.h"

#include <algorithm>

#include "btrfs/btrfs_wire.h"
#include "platform/helper_program.h"
#include "platform/process_control.h"

namespace vorlisk {

std::string btrfs_read_helper_path(const Platform& platform) {
  return helper_program_path(platform, BTRFS_READ_HELPER_NAME, VORLISK_BTRFS_READ_HELPER);
}

BtrfsReadLimits btrfs_read_limits(uint64_t item_bytes) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  BtrfsReadLimits limits;
  // The items once, and the entries, names and tables made of them: each
  // item of at least 32 bytes makes at most one entry.
  limits.memory_bytes = 512 * MiB + item_bytes * 8;
  // A minute, and a second more for each 16 MiB of items: they parse at
  // hundreds of MiB a second.
  const uint64_t seconds = std::min<uint64_t>(3600, 60 + item_bytes / (16 * MiB));
  limits.process.wall_time = std::chrono::seconds(seconds);
  limits.process.cpu_seconds = static_cast<uint32_t>(std::min<uint64_t>(600, seconds));
  limits.process.max_output_bytes = static_cast<size_t>(64 * MiB + item_bytes * 4);
  return limits;
}

Result<BtrfsRead> parse_btrfs_items_in_helper(const Platform& platform, const std::string& name,
                                              const std::vector<std::string>& items, const BtrfsSource& source,
                                              const BtrfsReadLimits& limits) {
  const std::string helper = limits.helper.empty() ? btrfs_read_helper_path(platform) : limits.helper;
  std::vector<std::string> args{std::to_string(limits.memory_bytes), std::to_string(source.top_inode),
                                std::to_string(source.sector_bytes)};
  args.insert(args.end(), source.empty_folders.begin(), source.empty_folders.end());
  ProcessLimits process = limits.process;
  process.input_parts = &items;
  ProcessResult result = platform.processes().run_limited_process(helper, args, process);
  if (result.status != ProcessStatus::Done) {
    return make_error("the reader of " + name + " failed (" + process_failure_text(result.status) + ")");
  }
  return decode_btrfs_answer(result.output);
}

}  // namespace vorlisk
