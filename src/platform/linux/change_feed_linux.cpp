// The change feed on Linux: a fanotify group that reports folder ids and names
// (with the target's own id where the kernel offers it), marked on a whole file
// system. A rename is one event with both places where the kernel has
// FAN_RENAME, else a move-from and a move-to event. A btrfs subvolume refuses
// a file-system mark (EXDEV); the top of its mount is tried before giving up.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/change_feed.h"
#include "platform/linux/entry_stat_linux.h"
#include "platform/linux/file_handle_linux.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

#ifndef FAN_REPORT_TARGET_FID
#define FAN_REPORT_TARGET_FID 0x00001000
#endif
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif

constexpr uint64_t BASE_EVENTS = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
constexpr long OVERLAYFS_MAGIC = 0x794c7630;
constexpr long FUSE_MAGIC = 0x65735546;

class LinuxChangeFeed final : public ChangeFeed {
 public:
  LinuxChangeFeed(int fd, bool target) : fd_(fd), target_(target) {}
  ~LinuxChangeFeed() override { close(fd_); }
  LinuxChangeFeed(const LinuxChangeFeed&) = delete;
  LinuxChangeFeed& operator=(const LinuxChangeFeed&) = delete;

  Result<size_t> read(std::span<uint8_t> buffer, std::chrono::milliseconds wait) override {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return make_error(fmt::format("change feed wait failed: {}", os_error_text(errno)));
    if (ready == 0) return size_t{0};
    ssize_t n;
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN) return size_t{0};
      return make_error(fmt::format("change feed read failed: {}", os_error_text(errno)));
    }
    return static_cast<size_t>(n);
  }
  bool reports_target() const override { return target_; }

 private:
  int fd_;
  bool target_;
};

// The mount point of the file system `path` lies on: the highest folder above
// it on the same device.
std::string mount_top(const std::string& path) {
  struct stat own;
  if (stat(path.c_str(), &own) != 0) return path;
  std::string top = path;
  while (top.size() > 1) {
    const size_t slash = top.rfind('/');
    std::string up = slash == 0 ? "/" : top.substr(0, slash);
    struct stat above;
    if (stat(up.c_str(), &above) != 0 || above.st_dev != own.st_dev) break;
    top = std::move(up);
  }
  return top;
}

std::string reason_of(int err) {
  switch (err) {
    case EPERM:
      return "no capability to watch a file system (needs root)";
    case EXDEV:
      return "btrfs subvolume: the kernel takes no file-system mark there";
    case ENODEV:
    case EOPNOTSUPP:
      return "this file system cannot report changes";
    case EINVAL:
    case ENOSYS:
      return "the kernel has no file-system change reports";
    default:
      return fmt::format("file-system mark refused: {}", os_error_text(err));
  }
}

// The folder of `handle` (as handle_of spells it) opened with `flags`, on the
// file system of `root` (system bytes); -1 when it is gone or refused.
int open_handle(const std::string& root, std::string_view handle, int flags) {
  const int mount_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // an O_PATH one is refused
  if (mount_fd < 0) return -1;
  const int fd = linux_layer::open_handle_on(mount_fd, handle, flags);
  close(mount_fd);
  return fd;
}

class LinuxChangeFeedAccess final : public ChangeFeedAccess {
 public:
  Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view path_text) const override {
    const std::string path = to_system_bytes(path_text);
    struct statfs fs;
    if (statfs(path.c_str(), &fs) == 0) {
      if (static_cast<long>(fs.f_type) == OVERLAYFS_MAGIC) return make_error("overlayfs cannot report changes");
      if (static_cast<long>(fs.f_type) == FUSE_MAGIC) return make_error("FUSE file systems cannot report changes");
    }
    const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
    bool target = true;
    int fd = fanotify_init(base | FAN_REPORT_FID | FAN_REPORT_TARGET_FID, O_RDONLY | O_LARGEFILE);
    if (fd < 0 && errno == EINVAL) {
      target = false;
      fd = fanotify_init(base | FAN_REPORT_FID, O_RDONLY | O_LARGEFILE);
    }
    if (fd < 0) return make_error(reason_of(errno));
    // A rename as one event with both places; a kernel without it reports the
    // two halves.
    const unsigned flags = FAN_MARK_ADD | FAN_MARK_FILESYSTEM;
    int err = 0;
    for (const uint64_t mask : {BASE_EVENTS | FAN_RENAME, BASE_EVENTS | FAN_MOVED_FROM | FAN_MOVED_TO}) {
      err = fanotify_mark(fd, flags, mask, AT_FDCWD, path.c_str()) == 0 ? 0 : errno;
      if (err == EXDEV) {
        const std::string top = mount_top(path);
        err = fanotify_mark(fd, flags, mask, AT_FDCWD, top.c_str()) == 0 ? 0 : errno;
      }
      if (err != EINVAL) break;
    }
    if (err != 0) {
      close(fd);
      return make_error(reason_of(err));
    }
    return std::unique_ptr<ChangeFeed>(std::make_unique<LinuxChangeFeed>(fd, target));
  }

  std::optional<std::string> handle_of(std::string_view path_text) const override {
    return linux_layer::handle_at(AT_FDCWD, to_system_bytes(path_text), 0);
  }

  std::optional<std::string> folder_path(std::string_view root_text, std::string_view handle) const override {
    const std::string root = to_system_bytes(root_text);
    const int mount_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // an O_PATH one is refused
    if (mount_fd < 0) return std::nullopt;
    std::optional<std::string> path = linux_layer::folder_path_of_handle(mount_fd, handle);
    close(mount_fd);
    if (!path) return std::nullopt;
    return from_system_bytes(*path);
  }

  std::optional<uint64_t> file_number(std::string_view root_text, std::string_view handle) const override {
    const int fd = open_handle(to_system_bytes(root_text), handle, O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    const bool read = fstat(fd, &st) == 0;
    close(fd);
    if (!read || S_ISDIR(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_ino);
  }

  std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) const override {
    return linux_layer::stat_entry_as_listed(to_system_bytes(folder), to_system_bytes(name));
  }

  std::optional<uint64_t> file_system_of(std::string_view path_text) const override {
    struct stat st;
    if (stat(to_system_bytes(path_text).c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  }
};

}  // namespace

const ChangeFeedAccess& system_change_feed() {
  static const LinuxChangeFeedAccess access;
  return access;
}

}  // namespace vorlisk
