// lstat-based attributes and an opendir probe for folder readability.
#include "platform/file_attributes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

std::shared_mutex g_reader_lock;
AttributeReader g_reader;  // empty: the real reader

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
  return bits;
}

}  // namespace

Result<uint32_t> read_file_attributes(const std::string& path) {
  {
    std::shared_lock lock(g_reader_lock);
    if (g_reader) return g_reader(path);
  }
  return lstat_attributes(path);
}

void set_attribute_reader_for_tests(AttributeReader reader) {
  std::unique_lock lock(g_reader_lock);
  g_reader = std::move(reader);
}

Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (ms < 0 && st.st_mtim.tv_nsec % 1'000'000 != 0) ms += 1;  // toward zero, not down
  return OwnSizeAndTime{static_cast<uint64_t>(st.st_size), ms};
}

bool folder_listable(const std::string& path) {
  if (path.empty()) return false;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

}  // namespace vorlisk
