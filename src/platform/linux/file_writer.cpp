// POSIX file calls; every write checks its result, the close included.
#include "platform/file_writer.h"
#include "platform/replace_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

Error last_error() { return make_error(os_error_text(errno)); }

}  // namespace

Status append_to_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  // One write call: O_APPEND makes the position and the write one step.
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // Kept before the close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (n < 0) return make_error(os_error_text(saved));
  // The rest is not sent in a second write, since another process's append could land between the
  // two parts. The bytes already written stay in the file.
  if (static_cast<size_t>(n) != bytes.size()) return make_error("short write to " + path);
  return {};
}

// Follows a link to its target; no value stands for every failure, not just a missing file.
std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Status rename_file(const std::string& from, const std::string& to) {
  // Both names are checked before anything moves, as rename silently replaces an existing `to`.
  for (const std::string* path : {&from, &to}) {
    if (Status fits = check_replaceable(*path); !fits) return fits;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Status remove_file(const std::string& path) {
  // A file already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

Status create_folders(const std::string& path) {
  std::error_code ec;
  // Folders already there are no error, and the `ec` form reports a failure by the system without
  // throwing.
  std::filesystem::create_directories(path, ec);
  if (ec) return make_error(ec.message());
  return {};
}

}  // namespace vorlisk
