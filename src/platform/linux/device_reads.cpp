// Positioned reads with pread, which keeps no file position, so that threads
// share one descriptor.
#include "platform/device_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorlisk {
namespace {

// Owns its descriptor until destruction. read_at changes no member, so concurrent calls need no
// lock.
class DescriptorReads final : public DeviceReads {
 public:
  explicit DescriptorReads(int fd) : fd_(fd) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);  // advice only; failure is harmless
  }
  ~DescriptorReads() override { ::close(fd_); }
  DescriptorReads(const DescriptorReads&) = delete;
  DescriptorReads& operator=(const DescriptorReads&) = delete;

  // True only once all n bytes are in the buffer; on false, part of it may already be overwritten.
  bool read_at(uint64_t offset, void* buffer, size_t n) override {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      // The first test catches a sum that wrapped past 64 bits, the second an offset too large for
      // a signed one.
      if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) return false;
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the end: 100 bytes asked at offset 50 of a 120-byte file give 70, then 0, so
      // false.
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

// The returned object takes over fd and closes it.
std::unique_ptr<DeviceReads> device_reads_of(int fd) {
  if (fd < 0) return nullptr;
  return std::make_unique<DescriptorReads>(fd);
}

std::unique_ptr<DeviceReads> open_device_reads(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the type check
    // below refuses.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return device_reads_of(fd);
}

}  // namespace vorlisk
