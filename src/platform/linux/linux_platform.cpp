// The real platform: every member is the Linux mechanism of its header.
#include "platform/platform.h"

#include "platform/app_paths.h"
#include "platform/canonical_path.h"
#include "platform/elevation.h"
#include "platform/file_attributes.h"
#include "platform/mounts.h"
#include "platform/thread_priority.h"
#include "text/text.h"

namespace vorlisk {

Platform linux_platform() {
  Platform p;
  p.open_volume = [](char32_t letter) { return open_device_volume(letter); };
  p.drive_device_path = [](char32_t letter) { return drive_device_path(letter); };
  // The system lister lives for the whole process.
  p.folders = std::shared_ptr<DirLister>(&system_dir_lister(), [](DirLister*) {});
  p.helper_endpoint = [] { return default_helper_endpoint(); };
  p.connect_helper_socket = [](const HelperEndpoint& endpoint) { return connect_helper_socket(endpoint); };
  p.is_elevated = [] { return process_is_elevated(); };
  p.read_mount_table = [] { return read_mount_table(); };
  p.list_volumes = [](const MappedVolumeSpace& mapped_space) { return list_volumes(mapped_space); };
  p.disk_space = [](const std::string& path) { return disk_space(to_system_bytes(path)); };
  p.drive_space = [](char32_t letter, const MappedVolumeSpace& mapped_space) {
    return mapped_drive_space(letter, mapped_space);
  };
  p.app_data_dir = [] { return app_data_dir(); };
  p.read_file_attributes = [](const std::string& path) { return read_file_attributes(path); };
  p.folder_listable = [](const std::string& path) { return folder_listable(path); };
  p.canonical_path = [](const std::string& path) { return canonical_path(path); };
  p.wait_for_process_exit = [](uint32_t pid, std::chrono::milliseconds timeout) {
    return wait_for_process_exit(pid, timeout);
  };
  p.enter_background_mode = [] { enter_background_mode(); };
  p.leave_background_mode = [] { leave_background_mode(); };
  p.lines = stderr_line_sink();
  return p;
}

Platform complete_platform(Platform p) {
  Platform real = linux_platform();
  if (!p.open_volume) p.open_volume = std::move(real.open_volume);
  if (!p.drive_device_path) p.drive_device_path = std::move(real.drive_device_path);
  if (!p.folders) p.folders = std::move(real.folders);
  if (!p.helper_endpoint) p.helper_endpoint = std::move(real.helper_endpoint);
  if (!p.connect_helper_socket) p.connect_helper_socket = std::move(real.connect_helper_socket);
  if (!p.is_elevated) p.is_elevated = std::move(real.is_elevated);
  if (!p.read_mount_table) p.read_mount_table = std::move(real.read_mount_table);
  if (!p.list_volumes) p.list_volumes = std::move(real.list_volumes);
  if (!p.disk_space) p.disk_space = std::move(real.disk_space);
  if (!p.drive_space) p.drive_space = std::move(real.drive_space);
  if (!p.app_data_dir) p.app_data_dir = std::move(real.app_data_dir);
  if (!p.read_file_attributes) p.read_file_attributes = std::move(real.read_file_attributes);
  if (!p.folder_listable) p.folder_listable = std::move(real.folder_listable);
  if (!p.canonical_path) p.canonical_path = std::move(real.canonical_path);
  if (!p.wait_for_process_exit) p.wait_for_process_exit = std::move(real.wait_for_process_exit);
  if (!p.enter_background_mode) p.enter_background_mode = std::move(real.enter_background_mode);
  if (!p.leave_background_mode) p.leave_background_mode = std::move(real.leave_background_mode);
  if (!p.lines) p.lines = std::move(real.lines);
  return p;
}

}  // namespace vorlisk
