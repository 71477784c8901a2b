// open(2)/read(2) with O_CLOEXEC; the kernel is told the file is read once from
// start to end so its read-ahead grows.
#include "platform/file_reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/drive_paths.h"
#include "platform/linux/beneath_open_linux.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// Opens `local` (system bytes) for reading, non-blocking so that opening a
// FIFO does not wait for a writer; with `no_links`, no component may be a link.
int open_for_reading(const std::string& local, bool no_links) {
  constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd;
  if (!no_links) {
    do {
      fd = ::open(local.c_str(), FLAGS);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  // The fields not set below have to stay zero: openat2 refuses a non-zero mode when the flags
  // create no file.
  struct open_how how{};
  how.flags = FLAGS;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long got;
  do {
    got = ::syscall(SYS_openat2, AT_FDCWD, local.c_str(), &how, sizeof how);
  } while (got < 0 && errno == EINTR);
  // A descriptor or an ordinary failure, ELOOP for a link included, is final and keeps its errno
  // for open_regular. ENOSYS, EPERM and E2BIG can mean that the call itself is not to be had here,
  // as on an older kernel or under a system call filter, so these three go on to the walk below.
  if (got >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) return static_cast<int>(got);
  // Without openat2: the folder one component at a time, the file without following it.
  const size_t slash = local.rfind('/');
  if (slash == std::string::npos || slash + 1 == local.size()) {
    errno = ENOENT;
    return -1;
  }
  // The slash stays with the folder: "/a/b.txt" gives "/a/" and "b.txt", and "/b.txt" gives "/"
  // rather than an empty path.
  linux_layer::OwnedFd folder = linux_layer::open_folder_without_links(std::string_view(local).substr(0, slash + 1));
  if (!folder.valid()) return -1;
  do {
    // O_NOFOLLOW guards the last name only; the names before it are covered by the folder already
    // held open.
    fd = ::openat(folder.get(), local.c_str() + slash + 1, FLAGS | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<ReadOnlyFile> open_regular(const std::string& path, bool no_links, IoError& error,
                                         ReadOnlyFile (*wrap)(int)) {
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) {
    error = IoError{ENXIO, local.error()};
    return std::nullopt;
  }
  const int fd = open_for_reading(*local, no_links);
  if (fd < 0) {
    // Only the open without links gives ELOOP its own text; in the plain open it means too many
    // links in a row and keeps the system's words.
    error = no_links && errno == ELOOP ? IoError{ELOOP, SWAPPED_FOR_A_LINK} : IoError{errno, os_error_text(errno)};
    return std::nullopt;
  }
  struct stat st{};
  // Asked of the descriptor, not of the path, so the file checked is the one later read even if
  // the name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    error = IoError{code, code == EISDIR ? os_error_text(code) : std::string(NOT_A_REGULAR_FILE)};
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only; failure is harmless
  return wrap(fd);
}

}  // namespace

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, IoError& error) {
  return open_regular(path, false, error, [](int fd) { return ReadOnlyFile(fd); });
}

std::optional<ReadOnlyFile> ReadOnlyFile::open_as_indexed(const std::string& path, IoError& error) {
  return open_regular(path, true, error, [](int fd) { return ReadOnlyFile(fd); });
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::move(other.bytes_)), position_(other.position_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = std::move(other.bytes_);
    position_ = other.position_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads on from the last position, kept in `position_` for `bytes_` and by the kernel for a
// descriptor. A descriptor read may return fewer bytes than asked before the end of the file; 0 is
// the end when `size` is not 0.
long ReadOnlyFile::read(void* buffer, size_t size, IoError& error) {
  if (bytes_) {
    long n = bytes_->read_at(position_, buffer, size, error);
    if (n > 0) position_ += static_cast<uint64_t>(n);
    return n;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    error = IoError{errno, os_error_text(errno)};
    return -1;
  }
}

// Unlike read, this fills the buffer until `size` or the end of the file: 10 bytes asked at offset
// 95 of a 100-byte file give 5. pread leaves the kernel's position alone, so calls may be mixed
// with read. An error after some bytes gives -1, not the partial count.
long ReadOnlyFile::read_at(uint64_t offset, void* buffer, size_t size, IoError& error) {
  if (bytes_) return bytes_->read_at(offset, buffer, size, error);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = IoError{errno, os_error_text(errno)};
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

std::optional<uint64_t> ReadOnlyFile::size_bytes(IoError& error) const {
  if (bytes_) return bytes_->size();
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    error = IoError{errno, os_error_text(errno)};
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace vorlisk
