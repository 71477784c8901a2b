// The freedesktop.org Trash on Linux.
//
// Which trash: the item's device (lstat) is compared with the home trash's (or
// the nearest existing folder on its way); if they differ, the top folder of the
// item's mount is found by climbing from its (canonical) parent folder while the
// device stays the same and no mount's top folder is met, and that mount's trash
// is used. An item on the home trash's file system through another mount (a
// bind mount) uses its mount's trash too: no rename crosses mounts. Within the trash, the
// info file is created first with O_EXCL (so two movers never claim one name),
// then the item is renamed with RENAME_NOREPLACE; if the rename fails the info
// file is removed again. A folder with a mount point anywhere below it (the
// process's mount table) is never moved. Nothing here copies or unlinks user data.
#include "platform/trash.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/mounts.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// Longest name we give an item in files/, so that "<name>.trashinfo" still fits.
constexpr size_t MAX_TRASH_NAME = 200;

Error failure(const std::string& path, std::string_view why) {
  return make_error(path + ": " + std::string(why));
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The home trash folder, or none when neither XDG_DATA_HOME nor HOME gives one.
std::optional<std::string> home_trash_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/Trash";
  return std::nullopt;
}

// Whether `path` itself (not followed) is the top folder of a mount; a bind
// mount of a folder of the same file system included, which no device number
// tells apart.
bool is_mount_root(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The mount `path` lies on (followed), by the kernel's mount id, or of its
// nearest existing ancestor; none where statx tells no mount id.
std::optional<uint64_t> mount_id_of_nearest(std::string path) {
  while (true) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0) {
      if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
      return sx.stx_mnt_id;
    }
    if (path == "/") return std::nullopt;
    path = parent_of(path);
  }
}

// The device of `path`, or of its nearest existing ancestor.
std::optional<dev_t> device_of_nearest(std::string path) {
  while (true) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path == "/") return std::nullopt;
    path = parent_of(path);
  }
}

Status make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return make_error(path + " is not a folder");
  }
  return make_error(path + ": " + os_error_text(errno));
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/") return {};
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_error(path + " is not a folder");
  }
  if (Status up = make_dirs(parent_of(path), mode); !up) return up;
  return make_dir(path, mode);
}

// The trash of the mount whose top folder is `topdir`, created when needed.
Result<std::string> topdir_trash(const std::string& topdir, uid_t uid) {
  const std::string base = topdir == "/" ? "" : topdir;
  const std::string admin = base + "/.Trash";
  struct stat st{};
  if (::lstat(admin.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string mine = admin + "/" + std::to_string(uid);
    if (make_dir(mine, 0700)) return mine;
  }
  const std::string own = base + "/.Trash-" + std::to_string(uid);
  if (::lstat(own.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
      return make_error(own + " is not a trash folder of this user");
    }
    return own;
  }
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return make_error(own + ": " + os_error_text(errno));
  return own;
}

std::string item_name(std::string_view base, unsigned attempt) {
  size_t cut = std::min(base.size(), MAX_TRASH_NAME);
  while (cut > 0 && !is_char_boundary(base, cut)) --cut;
  std::string name(base.substr(0, cut));
  if (attempt > 1) {
    name += '.';
    name += std::to_string(attempt);
  }
  return name;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(os_error_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string trash_percent_encode(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string trashinfo_text(std::string_view encoded_path, std::time_t deleted_at) {
  struct tm local{};
  localtime_r(&deleted_at, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = "[Trash Info]\nPath=";
  out.append(encoded_path);
  out.append("\nDeletionDate=");
  out.append(date);
  out.push_back('\n');
  return out;
}

Result<TrashedItem> move_to_trash(const std::string& given) {
  if (given.empty() || given.front() != '/') {
    return failure(given, "not a path of this machine's file system — it cannot go to the trash here");
  }
  std::string path = to_system_bytes(given);  // errors name the path as given
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string base = path.substr(path.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return failure(given, "names no file or folder");
  struct stat item{};
  if (::lstat(path.c_str(), &item) != 0) return failure(given, os_error_text(errno));
  // Known from the item itself at the moment of the move, never from an index:
  // a device, a socket or a FIFO belongs to whoever made it, not to the trash.
  if (S_ISCHR(item.st_mode) || S_ISBLK(item.st_mode)) return failure(given, "is a device — it cannot go to the trash");
  if (S_ISSOCK(item.st_mode)) return failure(given, "is a socket — it cannot go to the trash");
  if (S_ISFIFO(item.st_mode)) return failure(given, "is a FIFO — it cannot go to the trash");
  if (!S_ISREG(item.st_mode) && !S_ISDIR(item.st_mode) && !S_ISLNK(item.st_mode)) {
    return failure(given, "is no file or folder — it cannot go to the trash");
  }
  if (is_mount_root(path)) return failure(given, "is a mount point — it cannot go to the trash");

  char resolved[PATH_MAX];
  if (!::realpath(parent_of(path).c_str(), resolved)) return failure(given, os_error_text(errno));
  const std::string folder = resolved;
  const std::string full = folder == "/" ? "/" + base : folder + "/" + base;
  struct stat folder_st{};
  if (::stat(folder.c_str(), &folder_st) != 0) return failure(given, os_error_text(errno));
  if (folder_st.st_dev != item.st_dev) return failure(given, "is a mount point — it cannot go to the trash");
  // A folder goes with everything below it: a file system mounted there would
  // go into the trash too, and emptying the trash would delete its files.
  if (S_ISDIR(item.st_mode)) {
    if (std::optional<std::string> below = mount_point_below(read_mount_points(), full)) {
      return failure(given, "holds the mount point " + from_system_bytes(*below) + " — it cannot go to the trash");
    }
  }

  const uid_t uid = ::getuid();
  std::string trash;
  std::string recorded;  // the Path= value before encoding
  const std::optional<std::string> home = home_trash_dir();
  const std::optional<dev_t> home_dev = home ? device_of_nearest(*home) : std::nullopt;
  // The same file system through another mount (a bind mount) is no place to
  // rename into: the home trash only serves the home trash's own mount.
  const std::optional<uint64_t> home_mount = home ? mount_id_of_nearest(*home) : std::nullopt;
  const std::optional<uint64_t> item_mount = mount_id_of_nearest(folder);
  const bool same_mount = !home_mount || !item_mount || *home_mount == *item_mount;
  if (home_dev && *home_dev == item.st_dev && same_mount) {
    if (Status made = make_dirs(*home, 0700); !made) return failure(given, made.error());
    trash = *home;
    recorded = full;
  } else {
    // $topdir: the top folder of the item's mount, where a bind mount's own
    // top folder ends the climb as a change of device does.
    std::string top = folder;
    while (top != "/" && !is_mount_root(top)) {
      struct stat up{};
      const std::string above = parent_of(top);
      if (::stat(above.c_str(), &up) != 0 || up.st_dev != item.st_dev) break;
      top = above;
    }
    Result<std::string> found = topdir_trash(top, uid);
    if (!found) return failure(given, "no trash can be used on its file system (" + found.error() + ")");
    trash = *found;
    recorded = top == "/" ? full.substr(1) : full.substr(top.size() + 1);
  }
  const std::string files = trash + "/files", info = trash + "/info";
  if (Status made = make_dir(files, 0700); !made) return failure(given, made.error());
  if (Status made = make_dir(info, 0700); !made) return failure(given, made.error());

  const std::string text = trashinfo_text(trash_percent_encode(recorded), std::time(nullptr));
  for (unsigned attempt = 1; attempt < 10'000; ++attempt) {
    const std::string name = item_name(base, attempt);
    const std::string info_path = info + "/" + name + ".trashinfo";
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failure(given, info_path + ": " + os_error_text(errno));
    }
    Status written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = make_error(os_error_text(errno));
    ::close(fd);
    if (!written) {
      ::unlink(info_path.c_str());
      return failure(given, info_path + ": " + written.error());
    }
    const std::string target = files + "/" + name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return TrashedItem{trash, name};
    }
    const int err = errno;
    ::unlink(info_path.c_str());
    if (err == EEXIST) continue;
    if (err == EXDEV) return failure(given, "lies on another file system than its trash — it was left in place");
    return failure(given, os_error_text(err));
  }
  return failure(given, "no free name in the trash");
}

}  // namespace vorlisk
