// A device or image file read at given offsets by several threads at once,
// each read asking for exactly the bytes it needs: the system's read-ahead is
// turned off for the open file, so that scattered reads do not pull in the
// bytes around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorlisk {

class DeviceReads {
 public:
  virtual ~DeviceReads() = default;
  // All `n` bytes at `offset`, or false (a failed read, or the end before them).
  virtual bool read_at(uint64_t offset, void* buffer, size_t n) = 0;
};

// Takes the descriptor `fd` (closed with the reader); nothing for a negative one.
// The read-ahead advice holds for every descriptor of the same open file.
std::unique_ptr<DeviceReads> device_reads_of(int fd);

// Opens `path` (the bytes a library would open) read-only, without waiting: nothing when it cannot
// be opened or is not a regular file or a block device.
std::unique_ptr<DeviceReads> open_device_reads(const std::string& path);

}  // namespace vorlisk
