// The files and folders of the machine as the program reads them: folder
// listings, a path's attributes, size, time and identity, a file opened for
// its content, canonical paths. LinuxFileAccess is the real one; a test fakes
// this interface alone (an online-only file, a folder that cannot be listed).
//
// Every member may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/dir_listing.h"
#include "platform/file_attributes.h"
#include "platform/file_identity.h"
#include "platform/file_reader.h"
#include "platform/portable_listing.h"

namespace vorlisk {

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
  // ReadOnlyFile::open; fills `error` and answers nothing when it cannot.
  virtual std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const = 0;
  // The canonical form of an absolute POSIX path; the process's working folder,
  // absolute (platform/canonical_path.h).
  virtual Result<std::string> canonical_path(const std::string& path) const = 0;
  virtual Result<std::string> working_folder() const = 0;
  // Whether the system opens `path` by itself: not a drive path whose drive has
  // no mount (platform/drive_paths.h).
  virtual bool system_reaches(const std::string& path) const = 0;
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
};

}  // namespace vorlisk
