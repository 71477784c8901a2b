/*
 * Decides whether a path may be replaced: yes when nothing is there or when the file type is the
 * expected one, otherwise an error that names both types. It only looks and changes nothing, so
 * the answer holds for the moment of the check.
 */
#include "platform/replace_guard.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "no ordinary file";
}

}  // namespace

Status check_replaceable(const std::string& path, ExpectedFile expected) {
  // lstat looks at the link itself, so a symbolic link to a regular file is refused as "a symbolic
  // link" even where a regular file is expected.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there to harm
    return make_error("cannot check " + path + " before replacing it: " + os_error_text(errno));
  }
  switch (expected) {
    case ExpectedFile::regular:
      if (S_ISREG(st.st_mode)) return {};
      break;
    case ExpectedFile::socket:
      if (S_ISSOCK(st.st_mode)) return {};
      break;
    case ExpectedFile::folder:
      if (S_ISDIR(st.st_mode)) return {};
      break;
  }
  const char* wanted = expected == ExpectedFile::regular  ? "a regular file"
                       : expected == ExpectedFile::socket ? "a socket"
                                                          : "a folder";
  return make_error("refusing to replace " + path + ": it is " + kind_of(st.st_mode) + ", not " + wanted);
}

}  // namespace vorlisk
