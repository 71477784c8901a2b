// The files and folders of the machine as the program reads them: folder
// listings, a path's attributes, size, time and identity, a file opened for
// its content, canonical paths, and the program's own files: whole-file reads,
// replacing writes and copies, folders made, files and trees removed, last-write
// stamps. LinuxFileAccess is the real one; a test fakes
// this interface alone (an online-only file, a folder that cannot be listed).
//
// Every member may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <string_view>

#include "common/aligned_buffer.h"
#include "common/result.h"
#include "platform/dir_listing.h"
#include "platform/file_attributes.h"
#include "platform/file_identity.h"
#include "platform/file_reader.h"
#include "platform/portable_listing.h"
#include "platform/replace_guard.h"

namespace vorlisk {

// What stands at a path: nothing (or nothing that can be read), or its kind.
enum class PathKind { none, regular, folder, symlink, fifo, device, socket, other };

class FileAccess {
 public:
  virtual ~FileAccess() = default;

  // Folder listing, the system's and the portable one (platform/portable_listing.h).
  virtual DirLister& folders() const = 0;
  virtual PortableLister& portable_folders() const = 0;
  // File attributes (ATTR_* bits) of a path, read without following a link;
  // whether a folder can be listed now; the size and last write of a path itself;
  // which file a path leads to (platform/file_identity.h).
  virtual Result<uint32_t> read_file_attributes(const std::string& path) const = 0;
  virtual bool folder_listable(const std::string& path) const = 0;
  virtual Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) const = 0;
  virtual Result<FileIdentity> read_file_identity(const std::string& path) const = 0;
  // A regular file opened for reading its content (hashing, content search), as
  // an index holds it (ReadOnlyFile::open_as_indexed: a symbolic link anywhere
  // on the path, a folder swapped since the scan, is refused, never followed; a
  // path typed by the user is made canonical first); fills `error` and answers
  // nothing when it cannot.
  virtual std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const = 0;
  // The canonical form of an absolute POSIX path; the process's working folder,
  // absolute (platform/canonical_path.h).
  virtual Result<std::string> canonical_path(const std::string& path) const = 0;
  virtual Result<std::string> working_folder() const = 0;
  // Whether the system opens `path` by itself: not a drive path whose drive has
  // no mount (platform/drive_paths.h).
  virtual bool system_reaches(const std::string& path) const = 0;

  // The program's own files.
  // What stands at `path`, a final symbolic link followed or not.
  virtual PathKind path_kind(const std::string& path, bool follow_link) const = 0;
  // The check before replacing or removing a file of the program's own
  // (platform/replace_guard.h).
  virtual Status check_replaceable(const std::string& path, ExpectedFile expected) const = 0;
  // Whole-file reads and the crash-safe replacing write (platform/durable_file.h);
  // `mode`, when given, is the new file's permission bits exactly (no umask).
  virtual Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) const = 0;
  virtual Result<AlignedBytes> read_whole_file_aligned(const std::string& path, uint64_t max_bytes) const = 0;
  virtual Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                                      std::string_view bytes, std::optional<uint32_t> mode) const = 0;
  // Copies the file `from` to `temp_path` (replaced when there), gives it `mode`
  // and renames it over `final_path`; on failure `temp_path` is removed again.
  virtual Status copy_file_replacing(const std::string& from, const std::string& temp_path,
                                     const std::string& final_path, uint32_t mode) const = 0;
  // Makes the folder with every missing parent (an existing folder is success);
  // on failure fills `error` (the system's code and text) and answers false.
  virtual bool create_folders(const std::string& path, IoError& error) const = 0;
  // Removes a file, a symbolic link or an empty folder; nothing there is success.
  virtual Status remove_path(const std::string& path) const = 0;
  // Removes a folder with everything in it (a symbolic link inside is removed,
  // never followed); nothing there is success.
  virtual Status remove_tree(const std::string& path) const = 0;
  // The last write of `path` (a final symbolic link followed) in ms since 1970
  // UTC, and setting it; the system's error text when it cannot.
  virtual Result<int64_t> last_write_ms(const std::string& path) const = 0;
  virtual Status set_last_write_ms(const std::string& path, int64_t ms) const = 0;
};

class LinuxFileAccess : public FileAccess {
 public:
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
};

}  // namespace vorlisk
