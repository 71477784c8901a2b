// The platform layer as one value: every mechanism of the operating system that
// the program uses, as a set of small interfaces. The application (AppOptions)
// and the scans carry a Platform; the real one is linux_platform(), and tests
// hand in a Platform with some members replaced by fakes (a refused elevation,
// a volume that cannot be opened, an online-only file). The release program
// reads no test setting: whatever is not injected is the real thing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/line_sink.h"
#include "common/result.h"
#include "platform/dir_listing.h"
#include "platform/helper_socket.h"
#include "platform/process_wait.h"
#include "platform/volume.h"
#include "platform/volumes_list.h"

namespace vorlisk {

struct Platform {
  // Raw volumes behind drive letters, with their change journals (the volume
  // handle carries the journal), and the drive map's device path of a letter.
  // A drive is any character; only those the drive map names have a volume.
  std::function<VolumeOpenOutcome(char32_t letter)> open_volume;
  std::function<std::optional<std::string>(char32_t letter)> drive_device_path;
  // Folder listing.
  std::shared_ptr<DirLister> folders;
  // The helper's socket: where it is, and a connection to it.
  std::function<HelperEndpoint()> helper_endpoint;
  std::function<Result<std::unique_ptr<ByteStream>>(const HelperEndpoint&)> connect_helper_socket;
  // Whether the process runs elevated.
  std::function<bool()> is_elevated;
  // The mount table, the volumes list of the main page, and a folder's
  // (capacity, free) bytes.
  std::function<std::vector<MountEntry>()> read_mount_table;
  // The volumes list; `mapped_space` reads a mapped NTFS drive's space from its bytes.
  std::function<std::vector<VolumeRow>(const MappedVolumeSpace& mapped_space)> list_volumes;
  std::function<std::optional<std::pair<uint64_t, uint64_t>>(const std::string& path)> disk_space;
  // A mapped drive's (capacity, free) bytes, as its row in the volumes list has them.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>(char32_t letter, const MappedVolumeSpace& mapped_space)>
      drive_space;
  // The program's data folder (settings, log, index caches), or none.
  std::function<std::optional<std::string>()> app_data_dir;
  // File attributes (ATTR_* bits) of a path, read without following a link, and
  // whether a folder can be listed now.
  std::function<Result<uint32_t>(const std::string& path)> read_file_attributes;
  std::function<bool(const std::string& path)> folder_listable;
  // The canonical form of an absolute POSIX path (platform/canonical_path.h).
  std::function<Result<std::string>(const std::string& path)> canonical_path;
  // Waiting for another process to end.
  std::function<ProcessWait(uint32_t pid, std::chrono::milliseconds timeout)> wait_for_process_exit;
  // The calling thread's background priority (failures ignored).
  std::function<void()> enter_background_mode;
  std::function<void()> leave_background_mode;
  // Diagnostic lines.
  std::shared_ptr<LineSink> lines;
};

// The real platform of this machine. The drive map is the layer's setting
// VORLISK_DRIVES (see platform/volume.h).
Platform linux_platform();

// `given` with every empty member taken from linux_platform().
Platform complete_platform(Platform given);

}  // namespace vorlisk
