// A file opened for plain sequential reading: every read is one read(2) request
// straight into the caller's buffer, with no buffering layer in between. Archive
// readers also read it at given offsets.
// Paths are taken in their text form (text/text.h) and go to the system as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorlisk {

// A failed file operation: the errno value and the system's text with its code.
struct IoError {
  int code = 0;
  std::string text;
};

// The error text for a path that names no regular file (a device, a FIFO, a
// socket), which could never end or would block a reader.
inline constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";

// The error text for an indexed path that leads through a symbolic link now.
inline constexpr const char* SWAPPED_FOR_A_LINK =
    "a folder on its way or the file itself is a symbolic link now, not what was scanned";

// The bytes of a file that the system cannot open by its path: a file of a
// mapped drive whose volume is not mounted, read from the volume's own records.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual uint64_t size() const = 0;
  // Up to `size` bytes at `offset`; fewer only at the end; -1 with `error`.
  virtual long read_at(uint64_t offset, void* buffer, size_t size, IoError& error) = 0;
};

class ReadOnlyFile {
 public:
  // Opens the regular file `path` for reading (following symbolic links, as any
  // open does; a drive path through the drive's mount: without one it fails with
  // ENXIO, and the files seam may read it otherwise, mft/ntfs_file.h). A folder fails with EISDIR, any other non-regular file with
  // EINVAL and NOT_A_REGULAR_FILE; on failure fills `error` and answers nothing.
  static std::optional<ReadOnlyFile> open(const std::string& path, IoError& error);
  // The same for a file as an index holds it: no component of the path, the
  // file itself included, may be a symbolic link (an indexed path is a
  // canonical root and the names below it, so a link there is a folder or file
  // swapped since the scan, and following it would read another file). Such a
  // path fails with ELOOP and SWAPPED_FOR_A_LINK.
  static std::optional<ReadOnlyFile> open_as_indexed(const std::string& path, IoError& error);
  // A file whose bytes come from `bytes` (a drive's records, a test's content).
  static ReadOnlyFile of_bytes(std::unique_ptr<FileBytes> bytes) { return ReadOnlyFile(std::move(bytes)); }

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Reads up to `size` bytes; 0 at the end of the file; -1 on failure with `error`
  // filled. An interrupted read is retried.
  long read(void* buffer, size_t size, IoError& error);

  // Reads up to `size` bytes at byte `offset` without moving the sequential
  // position; fewer only at the end of the file; -1 on failure with `error`.
  long read_at(uint64_t offset, void* buffer, size_t size, IoError& error);

  // The file's size in bytes now, from the open file (it may differ from what an
  // index recorded); nothing on failure with `error` filled.
  std::optional<uint64_t> size_bytes(IoError& error) const;

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  explicit ReadOnlyFile(std::unique_ptr<FileBytes> bytes) : bytes_(std::move(bytes)) {}
  int fd_ = -1;
  std::unique_ptr<FileBytes> bytes_;  // instead of a descriptor
  uint64_t position_ = 0;             // of the sequential reads of bytes_
};

}  // namespace vorlisk
