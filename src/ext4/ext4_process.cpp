// The helper gets the device, the location inside the file system, the mounted
// path and the folders to read without contents as arguments, its memory limit
// first; its answer is ext4_wire's encoding on its standard output.
#include "ext4/ext4_process.h"

#include "platform/helper_program.h"
#include "ext4/ext4_wire.h"
#include "platform/process_control.h"

namespace vorlisk {
namespace {

const char* how_it_failed(ProcessStatus status) {
  switch (status) {
    case ProcessStatus::Crashed: return "it ended abnormally";
    case ProcessStatus::TimedOut: return "it took too long";
    case ProcessStatus::TooLarge: return "its answer was too large";
    case ProcessStatus::NotStarted: return "it could not be started";
    case ProcessStatus::Cancelled: return "it was cancelled";
    case ProcessStatus::NoAnswer: return "it gave no answer";
    case ProcessStatus::Done: break;
  }
  return "it gave no answer";
}

}  // namespace

std::string ext4_read_helper_path(const Platform& platform) {
  return helper_program_path(platform, EXT4_READ_HELPER_NAME, VORLISK_EXT4_READ_HELPER);
}

Result<Ext4Read> read_ext4_in_helper(const Platform& platform, const Ext4Source& source, const std::string& location,
                                     const Ext4ReadLimits& limits) {
  const std::string helper = limits.helper.empty() ? ext4_read_helper_path(platform) : limits.helper;
  std::vector<std::string> args{std::to_string(limits.memory_bytes), source.device, source.below, location,
                                std::to_string(source.top_inode)};
  args.insert(args.end(), source.empty_folders.begin(), source.empty_folders.end());
  ProcessResult result = platform.processes().run_limited_process(helper, args, limits.process);
  if (result.status != ProcessStatus::Done) {
    return make_error("the reader of " + source.device + " failed (" + how_it_failed(result.status) + ")");
  }
  return decode_ext4_answer(result.output);
}

}  // namespace vorlisk
