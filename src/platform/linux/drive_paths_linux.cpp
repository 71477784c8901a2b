// The drive map names a device or image; the mount table names sources. They are
// one volume when both resolve to the same file, or when the source is a loop
// device whose backing file (/sys/block/loopN/loop/backing_file) is the image.
#include "platform/drive_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/path_style.h"
#include "platform/mounts.h"
#include "platform/volume.h"
#include "text/text.h"

namespace vorlisk {
namespace {

std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// The image behind a loop device, resolved; "" for anything else.
std::string loop_backing_file(const std::string& source) {
  constexpr std::string_view PREFIX = "/dev/loop";
  if (source.compare(0, PREFIX.size(), PREFIX) != 0) return {};
  const std::string name = source.substr(source.rfind('/') + 1);
  int fd = ::open(("/sys/block/" + name + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  while (!path.empty() && (path.back() == '\n' || path.back() == '\0')) path.pop_back();
  return resolved(path);
}

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The mount table, read again at most once a second: a search or an audit opens
// thousands of drive files in a row.
std::vector<MountEntry> recent_mount_table() {
  static std::mutex lock;
  static std::vector<MountEntry> table;
  static std::chrono::steady_clock::time_point read_at;
  std::lock_guard guard(lock);
  const auto now = std::chrono::steady_clock::now();
  if (read_at.time_since_epoch().count() == 0 || now - read_at > std::chrono::seconds(1)) {
    table = read_mount_table();
    read_at = now;
  }
  return table;
}

}  // namespace

bool is_drive_path(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) &&
         (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

std::string drive_not_mounted_text(char letter) {
  return std::string(1, upper(letter)) + ": is not mounted on this machine — mount the drive to read its files";
}

std::optional<Result<std::string>> drive_local_path(std::string_view path, const std::vector<MountEntry>& mounts,
                                                    const std::optional<std::string>& device) {
  if (!is_drive_path(path)) return std::nullopt;
  if (!device) return Result<std::string>(make_error(drive_not_mounted_text(path[0])));
  const std::string image = resolved(*device);
  for (const MountEntry& mount : mounts) {
    if (resolved(mount.source) != image && loop_backing_file(mount.source) != image) continue;
    std::string local = mount.mount_point;
    const PathStyle posix = PathStyle::posix();
    std::string_view rest = path.substr(2);
    while (!rest.empty()) {
      size_t cut = rest.find_first_of("\\/");
      std::string_view component = rest.substr(0, cut);
      if (!component.empty()) posix.join(local, drive_name_system_bytes(component));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return Result<std::string>(std::move(local));
  }
  return Result<std::string>(make_error(drive_not_mounted_text(path[0])));
}

std::optional<Result<std::string>> drive_local_path(std::string_view path) {
  if (!is_drive_path(path)) return std::nullopt;
  return drive_local_path(path, recent_mount_table(), drive_device_path(static_cast<unsigned char>(path[0])));
}

Result<std::string> system_open_path(const std::string& path) {
  if (auto local = drive_local_path(path)) return std::move(*local);
  return to_system_bytes(path);
}

}  // namespace vorlisk
