// The helper gets its memory limit, the device's name, the location inside the
// file system, the mount point and its folder, and the folders to read without
// contents with their shown last writes as arguments, and the device itself as
// its input descriptor; its answer is ext4_wire's encoding on its standard
// output.
#include "ext4/ext4_process.h"

#include <algorithm>

#include "platform/helper_program.h"
#include "ext4/ext4_wire.h"
#include "platform/process_control.h"

namespace vorlisk {
std::string ext4_read_helper_path(const Platform& platform) {
  return helper_program_path(platform, EXT4_READ_HELPER_NAME, VORLISK_EXT4_READ_HELPER);
}

Ext4ReadLimits ext4_read_limits(uint64_t device_bytes) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  Ext4ReadLimits limits;
  // Each record the reader keeps (an inode's facts, an entry, its name) for
  // at most one inode per 16 KiB (mke2fs's smallest common ratio), and room
  // for the library.
  limits.memory_bytes = std::min<uint64_t>(uint64_t{8} * GiB, 512 * (uint64_t{1} << 20) + device_bytes / 32);
  // A minute, and a second more for each GiB: the metadata of a GiB is read
  // in well under that even from a slow disk.
  const uint64_t seconds = std::min<uint64_t>(3600, 60 + device_bytes / GiB);
  limits.process.wall_time = std::chrono::seconds(seconds);
  limits.process.cpu_seconds = static_cast<uint32_t>(std::min<uint64_t>(600, seconds));
  return limits;
}

Result<Ext4Read> read_ext4_in_helper(const Platform& platform, const Ext4Source& source,
                                     const Ext4ReadLimits& limits) {
  const std::string helper = limits.helper.empty() ? ext4_read_helper_path(platform) : limits.helper;
  std::vector<std::string> args{std::to_string(limits.memory_bytes), source.device, source.below,
                                source.mount_point, source.mount_root, std::to_string(source.top_inode)};
  for (const std::string& folder : source.empty_folders) {
    args.push_back(folder);
    auto shown = source.empty_folder_mtimes.find(folder);
    args.push_back(shown == source.empty_folder_mtimes.end() ? "-" : std::to_string(shown->second));
  }
  ProcessLimits process = limits.process;
  process.input_file = source.device;
  ProcessResult result = platform.processes().run_limited_process(helper, args, process);
  if (result.status != ProcessStatus::Done) {
    return make_error("the reader of " + source.device + " failed (" + process_failure_text(result.status) + ")");
  }
  return decode_ext4_answer(result.output);
}

}  // namespace vorlisk
