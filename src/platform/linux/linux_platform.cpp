// The real platform: every member is the Linux mechanism of its header.
#include "platform/platform.h"

#include <thread>

#include "platform/accounts.h"
#include "platform/app_paths.h"
#include "platform/canonical_path.h"
#include "platform/elevation.h"
#include "platform/mounts.h"
#include "platform/thread_priority.h"
#include "text/text.h"

namespace vorlisk {

VolumeOpenOutcome LinuxPlatform::open_volume(char32_t letter) const { return open_device_volume(letter); }
std::optional<std::string> LinuxPlatform::drive_device_path(char32_t letter) const {
  return vorlisk::drive_device_path(letter);
}
DirLister& LinuxPlatform::folders() const { return system_dir_lister(); }
HelperEndpoint LinuxPlatform::helper_endpoint() const { return default_helper_endpoint(); }
Result<std::unique_ptr<ByteStream>> LinuxPlatform::connect_helper_socket(const HelperEndpoint& endpoint) const {
  return vorlisk::connect_helper_socket(endpoint);
}
bool LinuxPlatform::is_elevated() const { return process_is_elevated(); }
std::vector<MountEntry> LinuxPlatform::read_mount_table() const { return vorlisk::read_mount_table(); }
std::optional<BlockFileSystem> LinuxPlatform::ext_file_system(const std::string& path) const {
  return ext_file_system_of(path);
}
Status LinuxPlatform::sync_file_system(const std::string& path) const { return vorlisk::sync_file_system(path); }
std::vector<VolumeRow> LinuxPlatform::list_volumes(const MappedVolumeSpace& mapped_space) const {
  return vorlisk::list_volumes(mapped_space);
}
SpaceBytes LinuxPlatform::disk_space(const std::string& path) const {
  return vorlisk::disk_space(to_system_bytes(path));
}
SpaceBytes LinuxPlatform::drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const {
  return mapped_drive_space(letter, mapped_space);
}
std::optional<std::string> LinuxPlatform::app_config_dir() const { return vorlisk::app_config_dir(); }
std::optional<std::string> LinuxPlatform::app_cache_dir() const { return vorlisk::app_cache_dir(); }
std::optional<std::string> LinuxPlatform::app_state_dir() const { return vorlisk::app_state_dir(); }
Result<uint32_t> LinuxPlatform::read_file_attributes(const std::string& path) const {
  return vorlisk::read_file_attributes(path);
}
bool LinuxPlatform::folder_listable(const std::string& path) const { return vorlisk::folder_listable(path); }
Result<OwnSizeAndTime> LinuxPlatform::read_own_size_and_time(const std::string& path) const {
  return vorlisk::read_own_size_and_time(path);
}
Result<FileIdentity> LinuxPlatform::read_file_identity(const std::string& path) const {
  return vorlisk::read_file_identity(path);
}
std::optional<ReadOnlyFile> LinuxPlatform::open_file(const std::string& path, IoError& error) const {
  return ReadOnlyFile::open(path, error);
}
Result<std::string> LinuxPlatform::canonical_path(const std::string& path) const {
  return vorlisk::canonical_path(path);
}
Result<std::string> LinuxPlatform::working_folder() const { return vorlisk::working_folder(); }
ProcessWait LinuxPlatform::wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const {
  return vorlisk::wait_for_process_exit(pid, timeout);
}
void LinuxPlatform::enter_background_mode() const { vorlisk::enter_background_mode(); }
void LinuxPlatform::leave_background_mode() const { vorlisk::leave_background_mode(); }
Result<TrashedItem> LinuxPlatform::move_to_trash(const std::string& path) const {
  return vorlisk::move_to_trash(path);
}
ProcessStarter& LinuxPlatform::process_starter() const { return system_process_starter(); }
FileManagerBus& LinuxPlatform::file_manager() const { return session_file_manager(); }
HttpClient& LinuxPlatform::http_client() const { return system_http_client(); }
LineSink& LinuxPlatform::lines() const { return *stderr_line_sink(); }
bool LinuxPlatform::helper_peer_allowed(uint32_t uid) const { return vorlisk::helper_peer_allowed(uid); }

Result<std::string> LinuxPlatform::executable_path() const { return current_executable_path(); }
Result<ProgramOutcome> LinuxPlatform::run_program_captured(const std::string& program,
                                                           const std::vector<std::string>& args) const {
  return vorlisk::run_program_captured(program, args);
}
Result<ProgramOutcome> LinuxPlatform::run_program_inherited(const std::string& program,
                                                            const std::vector<std::string>& args) const {
  return vorlisk::run_program_inherited(program, args);
}
ProcessResult LinuxPlatform::run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                                 const ProcessLimits& limits) const {
  return vorlisk::run_limited_process(program, args, limits);
}
std::optional<std::string> LinuxPlatform::user_name_of(uint32_t uid) const { return vorlisk::user_name_of(uid); }
bool LinuxPlatform::group_exists(const std::string& name) const { return vorlisk::group_exists(name); }
std::optional<std::string> LinuxPlatform::environment_variable(const std::string& name) const {
  return vorlisk::environment_variable(name);
}
PortableLister& LinuxPlatform::portable_folders() const { return std_filesystem_lister(); }

std::string LinuxPlatform::find_program(const std::string& name, const std::vector<std::string>& folders) const {
  return vorlisk::find_program(name, folders);
}
Status LinuxPlatform::start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& expected,
                                           std::chrono::milliseconds timeout) const {
  return vorlisk::start_and_await_exec(program, args, expected, timeout);
}

std::shared_ptr<const Platform> real_platform() {
  static const std::shared_ptr<const Platform> real = std::make_shared<const LinuxPlatform>();
  return real;
}

}  // namespace vorlisk
