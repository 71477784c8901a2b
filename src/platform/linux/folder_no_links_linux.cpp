// The held folders of the helper's member reads, opened by the one routine
// that opens a folder without links (beneath_open_linux.h), readable so that
// they can be listed and their ACL read, with the search check asked of every
// folder on the way before a name in it is looked up.
#include "platform/folder_no_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/beneath_open_linux.h"
#include "platform/linux/entry_stat_linux.h"
#include "platform/linux/file_handle_linux.h"
#include "text/text.h"

namespace vorlisk {
namespace {

constexpr size_t MAX_ACL_BYTES = 1 << 16;

// The owner, group, mode and access ACL of the folder open as `fd`.
std::optional<FolderPermissions> permissions_of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  FolderPermissions out;
  out.is_folder = S_ISDIR(st.st_mode);
  out.mode = st.st_mode & 07777;
  out.owner = st.st_uid;
  out.group = st.st_gid;
  // The ACL may change between the two calls; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return out;
      return std::nullopt;
    }
    if (static_cast<size_t>(size) > MAX_ACL_BYTES) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    ssize_t got = ::fgetxattr(fd, "system.posix_acl_access", bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      out.access_acl = std::move(bytes);
      return out;
    }
    if (errno == ENODATA) return out;
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Opens `names` (system bytes, separated by '/') below `base`, or from "/"
// when `base` is -1, and tells the outcome as a NoLinksOpen does.
NoLinksOpen open_names(int base, std::string_view names, const FolderSearchCheck& may_search) {
  bool refused = false;
  linux_layer::FolderOpenOptions options;
  options.readable = true;
  if (may_search) {
    options.may_search = [&](int folder) {
      std::optional<FolderPermissions> p = permissions_of(folder);
      refused = !p || !may_search(*p);
      return !refused;
    };
  }
  const std::string bytes = to_system_bytes(names);
  linux_layer::OwnedFd fd = base < 0 ? linux_layer::open_folder_without_links(bytes, options)
                                     : linux_layer::open_folder_no_follow(base, bytes, options);
  NoLinksOpen out;
  if (fd.valid()) {
    out.folder = NoLinksFolder(fd.release());
  } else if (refused) {
    out.refused = true;
  } else {
    // A link on the way is told as no folder, a path not plain as not valid.
    out.os_error = errno == ELOOP ? ENOTDIR : errno == EXDEV ? EINVAL : errno;
  }
  return out;
}

}  // namespace

NoLinksFolder::NoLinksFolder(int fd) : fd_(fd) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

NoLinksFolder::NoLinksFolder(NoLinksFolder&& other) noexcept
    : fd_(other.fd_), device_(other.device_), inode_(other.inode_) {
  other.fd_ = -1;
}

NoLinksFolder& NoLinksFolder::operator=(NoLinksFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    device_ = other.device_;
    inode_ = other.inode_;
    other.fd_ = -1;
  }
  return *this;
}

NoLinksFolder::~NoLinksFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderPermissions> NoLinksFolder::permissions() const { return permissions_of(fd_); }

std::string NoLinksFolder::listing_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

NoLinksOpen open_folder_no_links(std::string_view path, const FolderSearchCheck& may_search) {
  return open_names(-1, path, may_search);
}

NoLinksOpen open_folder_no_links(const NoLinksFolder& base, std::string_view relative,
                                 const FolderSearchCheck& may_search) {
  if (base.fd() < 0) {
    NoLinksOpen out;
    out.os_error = EBADF;
    return out;
  }
  return open_names(base.fd(), relative, may_search);
}

std::optional<DirEntryView> stat_entry_no_links(const NoLinksFolder& folder, std::string_view name) {
  if (folder.fd() < 0 || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return linux_layer::stat_entry_in(folder.fd(), to_system_bytes(name));
}

std::optional<std::string> link_target_no_links(const NoLinksFolder& folder, std::string_view name) {
  if (folder.fd() < 0 || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string bytes = to_system_bytes(name);
  std::string target(4096, '\0');
  const ssize_t got = ::readlinkat(folder.fd(), bytes.c_str(), target.data(), target.size());
  if (got < 0 || static_cast<size_t>(got) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(got));
  return from_system_bytes(target);
}

std::optional<std::string> handle_no_links(const NoLinksFolder& folder, std::string_view name) {
  if (folder.fd() < 0 || name.find('/') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return linux_layer::handle_at(folder.fd(), "", AT_EMPTY_PATH);
  return linux_layer::handle_at(folder.fd(), to_system_bytes(name), 0);
}

std::optional<std::string> folder_path_on(const NoLinksFolder& on, std::string_view handle) {
  if (on.fd() < 0) return std::nullopt;
  std::optional<std::string> path = linux_layer::folder_path_of_handle(on.fd(), handle);
  if (!path) return std::nullopt;
  return from_system_bytes(*path);
}

}  // namespace vorlisk
