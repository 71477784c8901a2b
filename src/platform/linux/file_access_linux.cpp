// The files and folders of this machine: each member is the Linux mechanism of its header.
#include "platform/file_access.h"

#include "platform/canonical_path.h"
#include "platform/drive_paths.h"

namespace vorlisk {

DirLister& LinuxFileAccess::folders() const { return system_dir_lister(); }
PortableLister& LinuxFileAccess::portable_folders() const { return std_filesystem_lister(); }
Result<uint32_t> LinuxFileAccess::read_file_attributes(const std::string& path) const {
  return vorlisk::read_file_attributes(path);
}
bool LinuxFileAccess::folder_listable(const std::string& path) const { return vorlisk::folder_listable(path); }
Result<OwnSizeAndTime> LinuxFileAccess::read_own_size_and_time(const std::string& path) const {
  return vorlisk::read_own_size_and_time(path);
}
Result<FileIdentity> LinuxFileAccess::read_file_identity(const std::string& path) const {
  return vorlisk::read_file_identity(path);
}
std::optional<ReadOnlyFile> LinuxFileAccess::open_file(const std::string& path, IoError& error) const {
  return ReadOnlyFile::open(path, error);
}
Result<std::string> LinuxFileAccess::canonical_path(const std::string& path) const {
  return vorlisk::canonical_path(path);
}
Result<std::string> LinuxFileAccess::working_folder() const { return vorlisk::working_folder(); }
bool LinuxFileAccess::system_reaches(const std::string& path) const { return system_open_path(path).ok(); }

}  // namespace vorlisk
