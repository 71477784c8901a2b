// Opening below a folder without links: openat2 where the kernel has it, else
// a walk of single components, each opened with O_NOFOLLOW and checked to be a
// folder, so that no link and no ".." ever leads the walk elsewhere.
#include "platform/linux/beneath_open_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vorlisk::linux_layer {
namespace {

constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `relative` is a plain run of names: no empty, "." or ".." component.
bool plain_names(std::string_view relative) {
  while (true) {
    const size_t cut = relative.find('/');
    const std::string_view name = relative.substr(0, cut);
    if (name.empty() || name == "." || name == "..") return false;
    if (cut == std::string_view::npos) return true;
    relative.remove_prefix(cut + 1);
  }
}

}  // namespace

OwnedFd open_folder_by_components(int at, std::string_view relative) {
  if (!plain_names(relative) && !relative.empty()) {
    errno = EXDEV;
    return OwnedFd();
  }
  OwnedFd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return OwnedFd();
  while (!relative.empty()) {
    const size_t cut = relative.find('/');
    const std::string name(relative.substr(0, cut));
    relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
    OwnedFd next(::openat(current.get(), name.c_str(), FOLDER_FLAGS));
    if (!next.valid()) {
      // A link refused as no folder is told as a link, as openat2 tells it.
      struct stat link{};
      if (errno == ENOTDIR && ::fstatat(current.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        errno = ELOOP;
      }
      return OwnedFd();
    }
    // O_PATH | O_NOFOLLOW opens a link itself on some kernels instead of failing.
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) return OwnedFd();
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return OwnedFd();
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return OwnedFd();
    }
    current = std::move(next);
  }
  return current;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OwnedFd open_folder_beneath(int at, std::string_view relative) {
  if (relative.empty()) return OwnedFd(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!plain_names(relative)) {
    errno = EXDEV;
    return OwnedFd();
  }
  const std::string path(relative);
  struct open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // a final link too fails with ELOOP
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  if (fd >= 0) return OwnedFd(static_cast<int>(fd));
  // A kernel before 5.6, or a filter that refuses the call: the slow walk.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return open_folder_by_components(at, relative);
  return OwnedFd();
}

OwnedFd open_folder_without_links(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') {
    errno = EINVAL;
    return OwnedFd();
  }
  OwnedFd top(::open("/", FOLDER_FLAGS));
  if (!top.valid()) return top;
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return open_folder_beneath(top.get(), folder);
}

std::string descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return {};
  std::string path(buf, static_cast<size_t>(n));
  // A folder removed since it was opened: its name is gone.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return {};
  return path;
}

}  // namespace vorlisk::linux_layer
