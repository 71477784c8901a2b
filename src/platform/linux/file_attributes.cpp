// lstat-based attributes, the stand-in extended attribute for the cloud bits,
// and an opendir probe for folder readability.
#include "platform/file_attributes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>

#include "platform/drive_paths.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The online-only bits named by the stand-in attribute; 0 when it is absent or
// unreadable. Its value is a number in one of two forms. Text (every byte
// printable ASCII) is read as decimal or 0x-hexadecimal digits, as
// `setfattr -v 4194304` or a program writing "0x400000" stores it; text that
// does not begin with a number counts as 0. Anything else is the raw bytes that
// `setfattr -v 0x400000` stores for its 0x form (40 00 00): a big-endian number
// of at most 8 bytes, so the value reads as the digits the user typed.
uint32_t cloud_bits(const std::string& path) {
  unsigned char value[32];
  ssize_t n = ::lgetxattr(path.c_str(), CLOUD_ATTRIBUTES_XATTR, value, sizeof value - 1);
  if (n <= 0) return 0;
  bool text = true;
  for (ssize_t i = 0; i < n; ++i) text = text && value[i] >= 0x20 && value[i] <= 0x7e;
  uint64_t parsed = 0;
  if (text) {
    value[n] = '\0';
    const char* start = reinterpret_cast<const char*>(value);
    char* end = nullptr;
    parsed = std::strtoull(start, &end, 0);
    if (end == start) return 0;
  } else {
    if (n > 8) return 0;
    for (ssize_t i = 0; i < n; ++i) parsed = (parsed << 8) | value[i];
  }
  return static_cast<uint32_t>(parsed & ONLINE_ONLY_ATTRIBUTES);
}

Result<uint32_t> lstat_attributes(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  uint32_t bits = 0;
  if (S_ISDIR(st.st_mode)) bits |= ATTR_DIRECTORY;
  if (S_ISLNK(st.st_mode)) {
    bits |= ATTR_REPARSE_POINT;
    // A link to a folder carries the folder bit, as a directory junction does.
    struct stat target{};
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) bits |= ATTR_DIRECTORY;
  }
  if ((st.st_mode & 0222) == 0) bits |= ATTR_READONLY;
  return bits | cloud_bits(path);
}

}  // namespace

Result<uint32_t> read_file_attributes(const std::string& path) {
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) return std::move(local).take_error();
  return lstat_attributes(*local);
}

Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) {
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) return std::move(local).take_error();
  struct stat st{};
  if (::lstat(local->c_str(), &st) != 0) return make_error(os_error_text(errno));
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (ms < 0 && st.st_mtim.tv_nsec % 1'000'000 != 0) ms += 1;  // toward zero, not down
  return OwnSizeAndTime{static_cast<uint64_t>(st.st_size), ms};
}

bool folder_listable(const std::string& path) {
  if (path.empty()) return false;
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) return false;
  DIR* dir = ::opendir(local->c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

}  // namespace vorlisk
