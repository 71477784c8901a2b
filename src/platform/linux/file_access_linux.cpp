// The files and folders of this machine: each member is the Linux mechanism of its header.
#include "platform/file_access.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/canonical_path.h"
#include "platform/drive_paths.h"
#include "platform/durable_file.h"
#include "platform/os_error.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Only the number is passed on, not its category: std::filesystem reports errno values on Linux,
// and os_error_text takes those.
Error error_of(const std::error_code& ec) { return make_error(os_error_text(ec.value())); }

}  // namespace

DirLister& LinuxFileAccess::folders() const { return system_dir_lister(); }
PortableLister& LinuxFileAccess::portable_folders() const { return std_filesystem_lister(); }
// The `vorlisk::` is needed here and in the forwarding members below: unqualified, the name would
// find the member itself, which would then call itself without end.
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
  return ReadOnlyFile::open_as_indexed(path, error);
}
Result<std::string> LinuxFileAccess::canonical_path(const std::string& path) const {
  return vorlisk::canonical_path(path);
}
Result<std::string> LinuxFileAccess::working_folder() const { return vorlisk::working_folder(); }
// Nothing is opened: a drive path passes once its drive is found in the mount table, even when no
// such file exists on it.
bool LinuxFileAccess::system_reaches(const std::string& path) const { return system_open_path(path).ok(); }

// A link to a folder answers `folder` when followed and `symlink` when not; a followed link whose
// target is gone answers `none`. Errors also become `none`, so that answer does not prove the path
// is absent.
PathKind LinuxFileAccess::path_kind(const std::string& path, bool follow_link) const {
  std::error_code ec;
  const fs::file_status st = follow_link ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) return PathKind::none;
  switch (st.type()) {
    case fs::file_type::regular: return PathKind::regular;
    case fs::file_type::directory: return PathKind::folder;
    case fs::file_type::symlink: return PathKind::symlink;
    case fs::file_type::fifo: return PathKind::fifo;
    case fs::file_type::block:
    case fs::file_type::character: return PathKind::device;
    case fs::file_type::socket: return PathKind::socket;
    case fs::file_type::none:
    case fs::file_type::not_found: return PathKind::none;
    default: return PathKind::other;
  }
}
Status LinuxFileAccess::check_replaceable(const std::string& path, ExpectedFile expected) const {
  return vorlisk::check_replaceable(path, expected);
}
Result<std::string> LinuxFileAccess::read_whole_file(const std::string& path, uint64_t max_bytes) const {
  return vorlisk::read_whole_file(path, max_bytes);
}
Result<AlignedBytes> LinuxFileAccess::read_whole_file_aligned(const std::string& path, uint64_t max_bytes) const {
  return vorlisk::read_whole_file_aligned(path, max_bytes);
}
Status LinuxFileAccess::write_file_replacing(const std::string& temp_path, const std::string& final_path,
                                            std::string_view bytes, std::optional<uint32_t> mode) const {
  // An empty `mode` skips the fchmod, so a newly created temporary file keeps 0644 less the umask;
  // a `mode` holding 0 is still applied.
  return mode ? vorlisk::write_file_replacing(temp_path, final_path, bytes, *mode)
              : vorlisk::write_file_replacing(temp_path, final_path, bytes);
}
// Content and permissions are completed on the temporary file, so `final_path` changes only by the
// rename and keeps its old content if an earlier step fails. Both paths must be on one file
// system, as rename does not cross them.
Status LinuxFileAccess::copy_file_replacing(const std::string& from, const std::string& temp_path,
                                           const std::string& final_path, uint32_t mode) const {
  for (const std::string* p : {&temp_path, &final_path}) {
    // Checked before the copy, because overwrite_existing would write over whatever file already
    // stands at `temp_path`.
    if (Status fits = vorlisk::check_replaceable(*p); !fits) return fits;
  }
  std::error_code ec;
  fs::copy_file(from, temp_path, fs::copy_options::overwrite_existing, ec);
  // Each step runs only while `ec` is clear, so the error reported is that of the first step that
  // failed.
  if (!ec) fs::permissions(temp_path, static_cast<fs::perms>(mode), ec);
  if (!ec) fs::rename(temp_path, final_path, ec);
  if (ec) {
    // Never the throwing remove: on a read-only file system it fails too.
    std::error_code ignored;
    // A separate code keeps the removal from overwriting `ec`, which is still to be reported.
    fs::remove(temp_path, ignored);
    return error_of(ec);
  }
  return {};
}
bool LinuxFileAccess::create_folders(const std::string& path, IoError& error) const {
  std::error_code ec;
  fs::create_directories(path, ec);
  // A folder that already exists is a success: create_directories then returns false but leaves
  // `ec` clear, so its return value is not used.
  if (!ec) return true;
  error = IoError{ec.value(), os_error_text(ec.value())};
  return false;
}
Status LinuxFileAccess::remove_path(const std::string& path) const {
  std::error_code ec;
  // A missing path counts as removed. A folder must be empty, and a link is removed itself, not
  // its target.
  fs::remove(path, ec);
  if (ec) return error_of(ec);
  return {};
}
Status LinuxFileAccess::remove_tree(const std::string& path) const {
  std::error_code ec;
  // Links inside the tree are removed without being followed. After a failure part of the tree may
  // already be gone.
  fs::remove_all(path, ec);
  if (ec) return error_of(ec);
  return {};
}
Result<int64_t> LinuxFileAccess::last_write_ms(const std::string& path) const {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return error_of(ec);
  // The file clock may have its own epoch, so the time is first converted to Unix time. The cast
  // cuts toward zero, as read_own_size_and_time does: 1.5 ms before 1970 gives -1, not -2.
  const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
  return static_cast<int64_t>(at.time_since_epoch().count());
}
Status LinuxFileAccess::set_last_write_ms(const std::string& path, int64_t ms) const {
  const auto at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  std::error_code ec;
  // The reverse conversion of last_write_ms, so a value set here reads back the same where the
  // file system stores milliseconds.
  fs::last_write_time(path, std::chrono::file_clock::from_sys(at), ec);
  if (ec) return error_of(ec);
  return {};
}

}  // namespace vorlisk
