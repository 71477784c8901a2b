// Reading one file of an NTFS volume from the volume's own records, for a drive
// whose volume is not mounted: the path is followed from the root folder
// (record 5) through each folder's name index ($I30: the index root and the
// index blocks), and the file's unnamed data attribute is read, resident or
// through its data runs (sparse runs and bytes past the initialized size read
// as zeros). Compressed and encrypted data, and data whose runs continue in
// other records, are refused with a clear text. Every number read from the
// volume is checked against the volume before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_access.h"
#include "platform/file_reader.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "platform/volume_access.h"

namespace vorlisk {

// Opens the file at `path` below the volume's root ("Docs\a.txt" or
// "Docs/a.txt"). Fills `error` (a code and a text for friendly_io_error) and
// answers nothing when the volume is not NTFS, a component is missing, the path
// names a folder, or the data cannot be read here.
std::unique_ptr<FileBytes> open_ntfs_file(std::unique_ptr<VolumeReader> volume, std::string_view path,
                                          IoError& error);

// The files of a machine whose mapped drives may have no mount: a file the
// system does not reach by its path (a drive path, "Z:\Docs\a.txt", without the
// drive's mount) is read from the records of the drive's volume, opened through
// `volumes` for each file (its size is its data's, its folders all listable);
// whatever the system reaches, and every other question, is `inner`'s.
class NtfsDriveFiles final : public FileAccess {
 public:
  NtfsDriveFiles(std::shared_ptr<const FileAccess> inner, std::shared_ptr<const VolumeAccess> volumes);

  DirLister& folders() const override;
  PortableLister& portable_folders() const override;
  Result<uint32_t> read_file_attributes(const std::string& path) const override;
  bool folder_listable(const std::string& path) const override;
  Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) const override;
  Result<FileIdentity> read_file_identity(const std::string& path) const override;
  std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const override;
  Result<std::string> canonical_path(const std::string& path) const override;
  Result<std::string> working_folder() const override;
  bool system_reaches(const std::string& path) const override;
  // The program's own files are always the system's.
  PathKind path_kind(const std::string& path, bool follow_link) const override;
  Status check_replaceable(const std::string& path, ExpectedFile expected) const override;
  Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) const override;
  Result<AlignedBytes> read_whole_file_aligned(const std::string& path, uint64_t max_bytes) const override;
  Status write_file_replacing(const std::string& temp_path, const std::string& final_path, std::string_view bytes,
                              std::optional<uint32_t> mode) const override;
  Status copy_file_replacing(const std::string& from, const std::string& temp_path, const std::string& final_path,
                             uint32_t mode) const override;
  bool create_folders(const std::string& path, IoError& error) const override;
  Status remove_path(const std::string& path) const override;
  Status remove_tree(const std::string& path) const override;
  Result<int64_t> last_write_ms(const std::string& path) const override;
  Status set_last_write_ms(const std::string& path, int64_t ms) const override;

 private:
  std::unique_ptr<FileBytes> open_drive_file(const std::string& path, IoError& error) const;

  std::shared_ptr<const FileAccess> inner_;
  std::shared_ptr<const VolumeAccess> volumes_;
};

// `seams` with its files read so (built once at start-up), through its volumes.
PlatformSeams with_ntfs_drive_files(PlatformSeams seams);

}  // namespace vorlisk
