// Opening below a folder without links: openat2 where the kernel has it, else
// a walk of single components, each opened with O_NOFOLLOW and checked to be a
// folder, so that no link and no ".." ever leads the walk elsewhere. Each name
// opened on its own is one component, so RESOLVE_NO_XDEV would only forbid a
// folder on another mount than the one the walk starts from; a walk from a
// held folder is not led elsewhere by a mount point on its way either.
#include "platform/linux/beneath_open_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace vorlisk::linux_layer {
namespace {

constexpr uint64_t NO_LINKS_BENEATH = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Set once openat2 answered that it is missing or refused (a kernel before 5.6,
// a filter that refuses the call).
std::atomic<bool> openat2_missing{false};

int access_flags(const FolderOpenOptions& options) { return options.readable ? O_RDONLY : O_PATH; }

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

// openat2 for `path` below `at`; none with errno ENOSYS once it is known missing.
OwnedFd openat2_no_links(int at, const std::string& path, int access) {
  if (openat2_missing.load()) {
    errno = ENOSYS;
    return OwnedFd();
  }
  struct open_how how{};
  how.flags = static_cast<uint64_t>(access | O_DIRECTORY | O_CLOEXEC);  // a final link fails with ELOOP
  how.resolve = NO_LINKS_BENEATH;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return OwnedFd(static_cast<int>(fd));
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
    openat2_missing.store(true);
    errno = ENOSYS;
  }
  return OwnedFd();
}

// The single name `name` in `at` opened with O_NOFOLLOW and checked to be a folder.
OwnedFd open_name_by_hand(int at, const std::string& name, int access) {
  int raw = -1;
  do {
    raw = ::openat(at, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  OwnedFd next(raw);
  if (!next.valid()) {
    // A link refused as no folder is told as a link, as openat2 tells it.
    struct stat link{};
    if ((errno == ENOTDIR || errno == ELOOP) &&
        ::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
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
  return next;
}

OwnedFd open_name(int at, const std::string& name, const FolderOpenOptions& options) {
  if (!options.without_openat2) {
    OwnedFd fd = openat2_no_links(at, name, access_flags(options));
    if (fd.valid() || errno != ENOSYS) return fd;
  }
  return open_name_by_hand(at, name, access_flags(options));
}

}  // namespace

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

OwnedFd open_folder_no_follow(int at, std::string_view relative, const FolderOpenOptions& options) {
  if (!relative.empty() && !plain_names(relative)) {
    errno = EXDEV;
    return OwnedFd();
  }
  // The whole path at once where no folder on the way needs a look.
  if (!relative.empty() && !options.may_search && !options.without_openat2) {
    OwnedFd fd = openat2_no_links(at, std::string(relative), access_flags(options));
    if (fd.valid() || errno != ENOSYS) return fd;
  }
  OwnedFd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return OwnedFd();
  while (!relative.empty()) {
    const size_t cut = relative.find('/');
    const std::string name(relative.substr(0, cut));
    relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
    if (options.may_search && !options.may_search(current.get())) {
      errno = EACCES;
      return OwnedFd();
    }
    OwnedFd next = open_name(current.get(), name, options);
    if (!next.valid()) return OwnedFd();
    current = std::move(next);
  }
  return current;
}

OwnedFd open_folder_beneath(int at, std::string_view relative) { return open_folder_no_follow(at, relative, {}); }

OwnedFd open_folder_by_components(int at, std::string_view relative) {
  FolderOpenOptions by_hand;
  by_hand.without_openat2 = true;
  return open_folder_no_follow(at, relative, by_hand);
}

OwnedFd open_folder_without_links(std::string_view folder, const FolderOpenOptions& options) {
  if (folder.empty() || folder.front() != '/') {
    errno = EINVAL;
    return OwnedFd();
  }
  OwnedFd top(::open("/", access_flags(options) | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return top;
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return open_folder_no_follow(top.get(), folder, options);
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
