// Opens the device or image file that the drive map names for a letter,
// read-only, and reads it with pread. pread needs no separate seek, so only an
// offset that no file position can hold is reported as a failed seek.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os_error.h"
#include "platform/volume.h"

namespace vorlisk {

namespace {

// Owns one file descriptor; closes it when the volume handle goes.
class DeviceVolume final : public VolumeReader {
 public:
  DeviceVolume(int fd, std::optional<uint64_t> size) : fd_(fd), size_(size) {}
  ~DeviceVolume() override { ::close(fd_); }
  DeviceVolume(const DeviceVolume&) = delete;
  DeviceVolume& operator=(const DeviceVolume&) = delete;

  ReadOutcome read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      return ReadOutcome{0, SYS_ERROR_NEGATIVE_SEEK, true};
    }
    auto* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
      uint64_t at = offset + done;
      if (at > static_cast<uint64_t>(INT64_MAX)) break;  // past any file: the volume ends
      ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return ReadOutcome{done, sys_error_from_errno(errno), false};
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return ReadOutcome{done, 0, false};
  }
  std::optional<uint64_t> size_bytes() const override { return size_; }

 private:
  int fd_;
  std::optional<uint64_t> size_;
};

}  // namespace

VolumeOpenOutcome open_device_volume(char32_t letter) {
  // Every refusal carries this system's own text; the code stays for callers
  // that test it.
  const auto refused = [](uint32_t code, std::string detail, std::string text) {
    VolumeOpenOutcome outcome{std::nullopt, code, std::move(detail)};
    outcome.system_text = std::move(text);
    return outcome;
  };
  const auto failed = [&](int err) { return refused(sys_error_from_errno(err), {}, os_error_text(err)); };
  std::optional<std::string> path = drive_device_path(letter);
  if (!path) return refused(SYS_ERROR_FILE_NOT_FOUND, {}, "no device or image is mapped to it (VORLISK_DRIVES)");
  // Opened without waiting: a FIFO would otherwise block until a writer came.
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return refused(sys_error_from_errno(err), {}, *path + ": " + os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    std::string why = *path + " is not an image file or a block device";
    return refused(SYS_ERROR_INVALID_FUNCTION, why, why);
  }
  // Reads of the volume wait for the device as usual.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (uint64_t device_bytes = 0; ::ioctl(fd, BLKGETSIZE64, &device_bytes) == 0) {
    size = device_bytes;
  }
  VolumeHandle handle;
  handle.reader = std::make_unique<DeviceVolume>(fd, size);
  handle.journal = make_absent_journal();
  return VolumeOpenOutcome{std::move(handle), 0, {}};
}

}  // namespace vorlisk
