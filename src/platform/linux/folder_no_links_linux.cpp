// openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS for one name at a
// time (O_NOFOLLOW | O_DIRECTORY alone on a kernel without openat2), so that
// the search check sees every folder before a name in it is looked up. Each
// name is one component, so RESOLVE_NO_XDEV would only forbid a location on
// another mount than "/"; a walk from the folder stays on its file system
// itself.
#include "platform/folder_no_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/linux/entry_stat_linux.h"
#include "text/text.h"

namespace vorlisk {
namespace {

constexpr size_t MAX_ACL_BYTES = 1 << 16;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_one(int at, const std::string& name) {
  static std::atomic<bool> no_openat2{false};
  int fd = -1;
  if (!no_openat2) {
    struct open_how how {};
    how.flags = FOLDER_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, at, name.c_str(), &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2.store(true);
  }
  do {
    fd = ::openat(at, name.c_str(), FOLDER_FLAGS);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `names` (separated by '/') one after another from `start`.
NoLinksOpen walk_names(int start, std::string_view names, const FolderSearchCheck& may_search) {
  NoLinksOpen out;
  int at = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  if (at < 0) {
    out.os_error = errno;
    return out;
  }
  NoLinksFolder current(at);
  while (!names.empty()) {
    const size_t slash = names.find('/');
    const std::string_view name = names.substr(0, slash);
    names = slash == std::string_view::npos ? std::string_view{} : names.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      out.os_error = EINVAL;
      return out;
    }
    if (may_search) {
      std::optional<FolderPermissions> p = current.permissions();
      if (!p || !may_search(*p)) {
        out.refused = true;
        return out;
      }
    }
    const int next = open_one(current.fd(), to_system_bytes(name));
    if (next < 0) {
      out.os_error = errno;
      return out;
    }
    current = NoLinksFolder(next);
  }
  out.folder = std::move(current);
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

std::optional<FolderPermissions> NoLinksFolder::permissions() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  FolderPermissions out;
  out.is_folder = S_ISDIR(st.st_mode);
  out.mode = st.st_mode & 07777;
  out.owner = st.st_uid;
  out.group = st.st_gid;
  // The ACL may change between the two calls; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::fgetxattr(fd_, "system.posix_acl_access", nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return out;
      return std::nullopt;
    }
    if (static_cast<size_t>(size) > MAX_ACL_BYTES) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    ssize_t got = ::fgetxattr(fd_, "system.posix_acl_access", bytes.data(), bytes.size());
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

std::string NoLinksFolder::listing_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

NoLinksOpen open_folder_no_links(std::string_view path, const FolderSearchCheck& may_search) {
  if (path.empty() || path.front() != '/') {
    NoLinksOpen out;
    out.os_error = EINVAL;
    return out;
  }
  path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const int top = open_one(AT_FDCWD, "/");
  if (top < 0) {
    NoLinksOpen out;
    out.os_error = errno;
    return out;
  }
  const NoLinksFolder root(top);
  return walk_names(root.fd(), path, may_search);
}

NoLinksOpen open_folder_no_links(const NoLinksFolder& base, std::string_view relative,
                                 const FolderSearchCheck& may_search) {
  return walk_names(base.fd(), relative, may_search);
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

}  // namespace vorlisk
