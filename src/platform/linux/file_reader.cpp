// open(2)/read(2) with O_CLOEXEC; the kernel is told the file is read once from
// start to end so its read-ahead grows.
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/drive_paths.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, IoError& error) {
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) {
    error = IoError{ENXIO, local.error()};
    return std::nullopt;
  }
  int fd;
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  do {
    fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = IoError{errno, os_error_text(errno)};
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    error = IoError{code, code == EISDIR ? os_error_text(code) : std::string(NOT_A_REGULAR_FILE)};
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only; failure is harmless
  return ReadOnlyFile(fd);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::move(other.bytes_)), position_(other.position_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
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
