// The freedesktop.org Trash on Linux.
//
// The item is reached from its location's root one folder at a time without
// following any link (linux/beneath_open_linux.h), and everything after that
// goes through the folder's descriptor: the checks of the item (fstatat), the
// move (renameat2 from that descriptor) and the Path= of its info file (the
// path the kernel has for that descriptor). A writer who swaps a folder on the
// way for a link can make the move fail, never make it take another item.
//
// Which trash: the item's device is compared with the home trash's (or the
// nearest existing folder on its way); if they differ, the top folder of the
// item's mount is found by climbing from its folder while the device stays the
// same and no mount's top folder is met, and that mount's trash is used, held open from its check on (opened
// without links, owned by the user) so that a writer of the mount's top folder
// cannot lead the move elsewhere. Within the trash, the info file is
// created first with O_EXCL (so two movers never claim one name), then the item
// is renamed with RENAME_NOREPLACE; if the rename fails the info file is removed
// again. A folder with a mount point anywhere below it (the process's mount
// table) is never moved. Nothing here copies or unlinks user data.
// An item on the home trash's file system through another mount (a bind
// mount) uses its mount's trash too: no rename crosses mounts.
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

#include "platform/linux/beneath_open_linux.h"
#include "platform/mounts.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using linux_layer::descriptor_path;
using linux_layer::open_folder_beneath;
using linux_layer::open_folder_without_links;
using linux_layer::OwnedFd;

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

// Whether `name` in the folder `folder_fd` (not followed) is the top folder of a mount; a bind
// mount of a folder of the same file system included, which no device number
// tells apart.
bool is_mount_root(int folder_fd, const std::string& name) {
  struct statx sx{};
  if (::statx(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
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

// Whether `path` is `folder` or lies below it (both without a trailing "/").
bool inside_or_at(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The failure of the way from the location to the item's folder.
std::string way_error(int err) {
  if (err == ELOOP || err == EXDEV) {
    return "a folder on its way is a symbolic link now, not the folder that was checked — it was left in place";
  }
  return os_error_text(err);
}

// The error text of write_info for a name that is taken.
constexpr std::string_view EXISTS = "exists";

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(os_error_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


// The folder `name` of the trash open as `trash_fd`, made when missing and
// opened without following a link; none with errno set.
OwnedFd trash_part(int trash_fd, const char* name) {
  if (::mkdirat(trash_fd, name, 0700) != 0 && errno != EEXIST) return OwnedFd();
  return OwnedFd(::openat(trash_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Writes the info file `name` in the folder `info_fd` and syncs it: a new one
// (error EXISTS when the name is taken), or the one of that name rewritten.
Status write_info(int info_fd, const std::string& name, std::string_view text, bool fresh) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : O_TRUNC);
  const int fd = ::openat(info_fd, name.c_str(), flags, 0600);
  if (fd < 0) return make_error(fresh && errno == EEXIST ? std::string(EXISTS) : os_error_text(errno));
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = make_error(os_error_text(errno));
  ::close(fd);
  if (!written && fresh) ::unlinkat(info_fd, name.c_str(), 0);
  return written;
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

Result<TrashedItem> move_to_trash(const TrashRequest& request) {
  const std::string& given = request.path;
  if (given.empty() || given.front() != '/') {
    return failure(given, "not a path of this machine's file system — it cannot go to the trash here");
  }
  std::string path = to_system_bytes(given);  // errors name the path as given
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string base = path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return failure(given, "names no file or folder");
  std::string location = to_system_bytes(request.location.empty() ? "/" : request.location);
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  if (!inside_or_at(parent_path, location)) return failure(given, "does not lie in " + request.location);

  // The item's folder, reached from the location without following any link:
  // a folder on the way swapped for a link since the check stops here.
  OwnedFd root = open_folder_without_links(location);
  if (!root.valid()) return failure(given, way_error(errno));
  OwnedFd folder_fd = open_folder_beneath(
      root.get(), parent_path.size() > location.size() ? std::string_view(parent_path).substr(location == "/" ? 1 : location.size() + 1)
                                                        : std::string_view());
  if (!folder_fd.valid()) return failure(given, way_error(errno));

  struct stat item{};
  if (::fstatat(folder_fd.get(), base.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return failure(given, os_error_text(errno));
  // Known from the item itself at the moment of the move, never from an index:
  // a device, a socket or a FIFO belongs to whoever made it, not to the trash.
  if (S_ISCHR(item.st_mode) || S_ISBLK(item.st_mode)) return failure(given, "is a device — it cannot go to the trash");
  if (S_ISSOCK(item.st_mode)) return failure(given, "is a socket — it cannot go to the trash");
  if (S_ISFIFO(item.st_mode)) return failure(given, "is a FIFO — it cannot go to the trash");
  if (!S_ISREG(item.st_mode) && !S_ISDIR(item.st_mode) && !S_ISLNK(item.st_mode)) {
    return failure(given, "is no file or folder — it cannot go to the trash");
  }
  if (request.folder && *request.folder != S_ISDIR(item.st_mode)) {
    return failure(given, *request.folder ? "is no longer the folder that was scanned — it was left in place"
                                          : "is no longer the file that was scanned — it was left in place");
  }
  if (is_mount_root(folder_fd.get(), base)) return failure(given, "is a mount point — it cannot go to the trash");
  struct stat folder_st{};
  if (::fstat(folder_fd.get(), &folder_st) != 0) return failure(given, os_error_text(errno));
  if (folder_st.st_dev != item.st_dev) return failure(given, "is a mount point — it cannot go to the trash");

  // Where the folder is now, as the kernel names it; it must still lie in the location.
  const std::string folder = descriptor_path(folder_fd.get());
  if (folder.empty() || !inside_or_at(folder, location)) {
    return failure(given, "its folder left " + request.location + " since it was checked — it was left in place");
  }
  const auto full_of = [&](const std::string& at) { return at == "/" ? "/" + base : at + "/" + base; };
  const std::string full = full_of(folder);
  // A folder goes with everything below it: a file system mounted there would
  // go into the trash too, and emptying the trash would delete its files.
  if (S_ISDIR(item.st_mode)) {
    if (std::optional<std::string> below = mount_point_below(read_mount_points(), full)) {
      return failure(given, "holds the mount point " + from_system_bytes(*below) + " — it cannot go to the trash");
    }
  }

  const uid_t uid = ::getuid();
  std::string trash;
  std::string top;  // empty: the home trash, whose Path= values are absolute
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
  } else {
    // $topdir: the top folder of the item's mount, where a bind mount's own
    // top folder ends the climb as a change of device does.
    top = folder;
    while (top != "/" && !is_mount_root(AT_FDCWD, top)) {
      struct stat up{};
      const std::string above = parent_of(top);
      if (::stat(above.c_str(), &up) != 0 || up.st_dev != item.st_dev) break;
      top = above;
    }
    Result<std::string> found = topdir_trash(top, uid);
    if (!found) return failure(given, "no trash can be used on its file system (" + found.error() + ")");
    trash = *found;
  }
  // The Path= value before encoding, for the item in `at`.
  const auto recorded_of = [&](const std::string& at) {
    const std::string whole = full_of(at);
    if (top.empty()) return whole;
    return top == "/" ? whole.substr(1) : whole.substr(top.size() + 1);
  };
  // The trash folder held open from here on: in a mount's top folder, whoever
  // may write there could swap it for a link between its check and its use.
  OwnedFd trash_fd = top.empty() ? OwnedFd(::open(trash.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                                 : open_folder_without_links(trash);
  if (!trash_fd.valid()) {
    return failure(given, "no trash can be used on its file system (" + trash + ": " +
                              (errno == ELOOP ? std::string("is a symbolic link now") : os_error_text(errno)) + ")");
  }
  struct stat trash_st{};
  if (!top.empty() && (::fstat(trash_fd.get(), &trash_st) != 0 || trash_st.st_uid != uid)) {
    return failure(given, "no trash can be used on its file system (" + trash + " is not a trash folder of this user)");
  }
  OwnedFd files_fd = trash_part(trash_fd.get(), "files");
  OwnedFd info_fd = files_fd.valid() ? trash_part(trash_fd.get(), "info") : OwnedFd();
  if (!files_fd.valid() || !info_fd.valid()) return failure(given, trash + ": " + os_error_text(errno));
  const std::string info = trash + "/info";

  const std::time_t now = std::time(nullptr);
  for (unsigned attempt = 1; attempt < 10'000; ++attempt) {
    const std::string name = item_name(base, attempt);
    const std::string info_name = name + ".trashinfo";
    Status written = write_info(info_fd.get(), info_name, trashinfo_text(trash_percent_encode(recorded_of(folder)), now), true);
    if (!written) {
      if (written.error() == EXISTS) continue;
      return failure(given, info + "/" + info_name + ": " + written.error());
    }
    if (::renameat2(folder_fd.get(), base.c_str(), files_fd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlinkat(info_fd.get(), info_name.c_str(), 0);
      if (err == EEXIST) continue;
      if (err == EXDEV) return failure(given, "lies on another file system than its trash — it was left in place");
      return failure(given, os_error_text(err));
    }
    // Another item that took the name between the check and the move goes back.
    struct stat moved{};
    if (::fstatat(files_fd.get(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        (moved.st_dev != item.st_dev || moved.st_ino != item.st_ino)) {
      if (::renameat2(files_fd.get(), name.c_str(), folder_fd.get(), base.c_str(), RENAME_NOREPLACE) == 0) {
        ::unlinkat(info_fd.get(), info_name.c_str(), 0);
        return failure(given, "was replaced while it was moved — the item found there was left in place");
      }
      // Its name taken again meanwhile: the item stays in the trash, where its
      // info file says where it came from.
      return failure(given, "was replaced while it was moved — the item found there is in the trash as " +
                                from_system_bytes(name));
    }
    // The folder renamed meanwhile: the info file names where the item really was.
    if (const std::string now_at = descriptor_path(folder_fd.get()); !now_at.empty() && now_at != folder) {
      (void)write_info(info_fd.get(), info_name, trashinfo_text(trash_percent_encode(recorded_of(now_at)), now), false);
    }
    return TrashedItem{trash, name};
  }
  return failure(given, "no free name in the trash");
}

Result<TrashedItem> move_to_trash(const std::string& given) {
  if (given.empty() || given.front() != '/') {
    return failure(given, "not a path of this machine's file system — it cannot go to the trash here");
  }
  std::string path = to_system_bytes(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  char resolved[PATH_MAX];
  if (!::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), resolved)) return failure(given, os_error_text(errno));
  const std::string folder = resolved;
  const std::string base = path.substr(slash + 1);
  Result<TrashedItem> moved =
      move_to_trash(TrashRequest{from_system_bytes(folder == "/" ? "/" + base : folder + "/" + base), "/", std::nullopt});
  if (moved) return moved;
  // Errors name the path as given.
  std::string why = moved.error();
  const std::string said = from_system_bytes(folder == "/" ? "/" + base : folder + "/" + base) + ": ";
  if (why.rfind(said, 0) == 0) why = why.substr(said.size());
  return failure(given, why);
}

}  // namespace vorlisk
