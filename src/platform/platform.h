// The platform layer as one interface: every mechanism of the operating system
// that the program uses. The application (AppOptions::platform), the scans, the
// walks, the content search and the audit take a Platform; the real one is
// LinuxPlatform, built once for the process (real_platform()). A test derives
// from LinuxPlatform and overrides the one member it fakes (a refused elevation,
// a volume that cannot be opened, an online-only file), so whatever it does not
// override is the real thing. The release program reads no test setting. The
// clock and its pauses are a seam of their own (platform/clock.h).
//
// Every member may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/line_sink.h"
#include "common/result.h"
#include "platform/block_mounts.h"
#include "platform/dir_listing.h"
#include "platform/portable_listing.h"
#include "platform/file_attributes.h"
#include "platform/file_identity.h"
#include "platform/file_manager.h"
#include "platform/file_reader.h"
#include "platform/helper_socket.h"
#include "platform/http_client.h"
#include "platform/limited_process.h"
#include "platform/process_start.h"
#include "platform/process_wait.h"
#include "platform/trash.h"
#include "platform/volume.h"
#include "platform/volumes_list.h"

namespace vorlisk {

using SpaceBytes = std::optional<std::pair<uint64_t, uint64_t>>;  // (capacity, free)

class Platform {
 public:
  virtual ~Platform() = default;

  // Raw volumes behind drive letters, with their change journals (the volume
  // handle carries the journal), and the drive map's device path of a letter.
  // A drive is any character; only those the drive map names have a volume.
  virtual VolumeOpenOutcome open_volume(char32_t letter) const = 0;
  virtual std::optional<std::string> drive_device_path(char32_t letter) const = 0;
  // Folder listing.
  virtual DirLister& folders() const = 0;
  // The helper's socket: where it is, and a connection to it.
  virtual HelperEndpoint helper_endpoint() const = 0;
  virtual Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) const = 0;
  // Whether the process runs elevated.
  virtual bool is_elevated() const = 0;
  // The mount table; the volumes list of the main page (`mapped_space` reads a
  // mapped NTFS drive's space from its bytes); a folder's space; a mapped
  // drive's space, as its row in the volumes list has it.
  virtual std::vector<MountEntry> read_mount_table() const = 0;
  // The ext2/3/4 file system on a block device that holds a folder, and its
  // write-out (platform/block_mounts.h).
  virtual std::optional<BlockFileSystem> ext_file_system(const std::string& path) const = 0;
  virtual Status sync_file_system(const std::string& path) const = 0;
  virtual std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space) const = 0;
  virtual SpaceBytes disk_space(const std::string& path) const = 0;
  virtual SpaceBytes drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const = 0;
  // The program's folders (platform/app_paths.h), each none when it cannot be
  // known: settings and the first-run marker; the index caches; the log.
  virtual std::optional<std::string> app_config_dir() const = 0;
  virtual std::optional<std::string> app_cache_dir() const = 0;
  virtual std::optional<std::string> app_state_dir() const = 0;
  // File attributes (ATTR_* bits) of a path, read without following a link;
  // whether a folder can be listed now; the size and last write of a path itself;
  // which file a path leads to (platform/file_identity.h).
  virtual Result<uint32_t> read_file_attributes(const std::string& path) const = 0;
  virtual bool folder_listable(const std::string& path) const = 0;
  virtual Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) const = 0;
  virtual Result<FileIdentity> read_file_identity(const std::string& path) const = 0;
  // A regular file opened for reading its content (hashing, content search), as
  // ReadOnlyFile::open; fills `error` and answers nothing when it cannot.
  virtual std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const = 0;
  // The canonical form of an absolute POSIX path (platform/canonical_path.h).
  virtual Result<std::string> canonical_path(const std::string& path) const = 0;
  // The process's working folder, absolute (platform/canonical_path.h).
  virtual Result<std::string> working_folder() const = 0;
  // Waiting for another process to end.
  virtual ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const = 0;
  // The calling thread's background priority (failures ignored).
  virtual void enter_background_mode() const = 0;
  virtual void leave_background_mode() const = 0;
  // Sends an item to the trash (platform/trash.h).
  virtual Result<TrashedItem> move_to_trash(const std::string& path) const = 0;
  // Programs started and left to run (opener, installer, successor); the
  // desktop's file manager; HTTP for the update feed and download.
  virtual ProcessStarter& process_starter() const = 0;
  virtual FileManagerBus& file_manager() const = 0;
  virtual HttpClient& http_client() const = 0;
  // Diagnostic lines.
  virtual LineSink& lines() const = 0;

  // The process and the programs it runs: the running executable's path; a
  // program run and waited for, its output captured or its standard streams
  // inherited (platform/process_start.h); a helper program run under limits
  // (platform/limited_process.h).
  virtual Result<std::string> executable_path() const = 0;
  virtual Result<ProgramOutcome> run_program_captured(const std::string& program,
                                                      const std::vector<std::string>& args) const = 0;
  virtual Result<ProgramOutcome> run_program_inherited(const std::string& program,
                                                       const std::vector<std::string>& args) const = 0;
  virtual ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                            const ProcessLimits& limits) const = 0;
  // The user and group databases and the process environment (platform/accounts.h).
  virtual std::optional<std::string> user_name_of(uint32_t uid) const = 0;
  virtual bool group_exists(const std::string& name) const = 0;
  virtual std::optional<std::string> environment_variable(const std::string& name) const = 0;
  // The portable folder listing (platform/portable_listing.h).
  virtual PortableLister& portable_folders() const = 0;

  // Handing over to a successor program (platform/process_start.h): the first
  // of `folders` that holds an executable `name`, "" when none (never PATH);
  // `program` started and awaited until it runs `expected` (a starter that asks
  // and then execs it), as start_and_await_exec.
  virtual std::string find_program(const std::string& name, const std::vector<std::string>& folders) const = 0;
  virtual Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& expected,
                                      std::chrono::milliseconds timeout) const = 0;

  // The helper service.
  // Whether the helper serves a client running as `uid` (helper_peer_allowed).
  virtual bool helper_peer_allowed(uint32_t uid) const = 0;
};

// The real platform of this machine: every member is the Linux mechanism of its
// header. The drive map is the layer's setting VORLISK_DRIVES (platform/volume.h).
class LinuxPlatform : public Platform {
 public:
  VolumeOpenOutcome open_volume(char32_t letter) const override;
  std::optional<std::string> drive_device_path(char32_t letter) const override;
  DirLister& folders() const override;
  HelperEndpoint helper_endpoint() const override;
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) const override;
  bool is_elevated() const override;
  std::vector<MountEntry> read_mount_table() const override;
  std::optional<BlockFileSystem> ext_file_system(const std::string& path) const override;
  Status sync_file_system(const std::string& path) const override;
  std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space) const override;
  SpaceBytes disk_space(const std::string& path) const override;
  SpaceBytes drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const override;
  std::optional<std::string> app_config_dir() const override;
  std::optional<std::string> app_cache_dir() const override;
  std::optional<std::string> app_state_dir() const override;
  Result<uint32_t> read_file_attributes(const std::string& path) const override;
  bool folder_listable(const std::string& path) const override;
  Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) const override;
  Result<FileIdentity> read_file_identity(const std::string& path) const override;
  std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const override;
  Result<std::string> canonical_path(const std::string& path) const override;
  Result<std::string> working_folder() const override;
  ProcessWait wait_for_process_exit(uint32_t pid, std::chrono::milliseconds timeout) const override;
  void enter_background_mode() const override;
  void leave_background_mode() const override;
  Result<TrashedItem> move_to_trash(const std::string& path) const override;
  ProcessStarter& process_starter() const override;
  FileManagerBus& file_manager() const override;
  HttpClient& http_client() const override;
  LineSink& lines() const override;

  Result<std::string> executable_path() const override;
  Result<ProgramOutcome> run_program_captured(const std::string& program,
                                              const std::vector<std::string>& args) const override;
  Result<ProgramOutcome> run_program_inherited(const std::string& program,
                                               const std::vector<std::string>& args) const override;
  ProcessResult run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                    const ProcessLimits& limits) const override;
  std::optional<std::string> user_name_of(uint32_t uid) const override;
  bool group_exists(const std::string& name) const override;
  std::optional<std::string> environment_variable(const std::string& name) const override;
  PortableLister& portable_folders() const override;

  std::string find_program(const std::string& name, const std::vector<std::string>& folders) const override;
  Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& expected,
                              std::chrono::milliseconds timeout) const override;

  bool helper_peer_allowed(uint32_t uid) const override;
};

// The one real platform of the process.
std::shared_ptr<const Platform> real_platform();

// Background mode of the calling thread for one scope, through `platform`, left
// on every way out of it.
class PlatformBackgroundScope {
 public:
  explicit PlatformBackgroundScope(const Platform& platform) : platform_(platform) {
    platform_.enter_background_mode();
  }
  ~PlatformBackgroundScope() { platform_.leave_background_mode(); }
  PlatformBackgroundScope(const PlatformBackgroundScope&) = delete;
  PlatformBackgroundScope& operator=(const PlatformBackgroundScope&) = delete;

 private:
  const Platform& platform_;
};

}  // namespace vorlisk
