// mkdtemp makes the folder with mode 0700 and a name no one could have taken in
// advance; the file is opened with O_EXCL | O_NOFOLLOW inside it and closed
// before anything starts it, so no descriptor open for writing remains (a run
// of a file open for writing fails with "Text file busy").
#include "platform/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

std::string temp_root() {
  const char* dir = getenv("TMPDIR");
  if (dir && dir[0] == '/') return dir;
  return "/tmp";
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Result<std::string> write_private_program(std::string_view prefix, std::string_view name, std::string_view bytes) {
  std::string dir = temp_root();
  if (dir.back() != '/') dir.push_back('/');
  dir.append(prefix);
  dir.append("XXXXXX");
  if (!mkdtemp(dir.data())) return make_error("failed to create temporary directory");
  const std::string path = dir + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return make_error(os_error_text(err));
  }
  int err = 0;
  size_t done = 0;
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode; the owner needs to run it.
  if (err == 0 && ::fchmod(fd, 0700) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return make_error(os_error_text(err));
  }
  return path;
}

void remove_private_program(const std::string& path) {
  ::unlink(path.c_str());
  const std::string dir = parent_of(path);
  if (!dir.empty()) ::rmdir(dir.c_str());
}

}  // namespace vorlisk
