// Raw read access to the volume behind a drive letter.
//
// On this platform a drive letter is an NTFS block device or image file that the
// drive map names: the environment setting VORLISK_DRIVES, for example
// "C=/dev/sdb1,D=/srv/images/data.ntfs" (letters in either case; an entry without
// "=" or with an empty path is ignored). The device is opened read-only and read
// with positioned reads. Only a regular file or a block device is taken: the
// path is opened without waiting, so a FIFO or a terminal named by mistake is
// refused at once ("{path} is not an image file or a block device") instead of
// holding up the scan. A letter that the map does not name fails to open as a
// missing volume does (SYS_ERROR_FILE_NOT_FOUND).
//
// Tests set the map like any user, and hand in fake volumes and refusals through
// the Platform's open_volume (platform/platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_id.h"
#include "platform/journal.h"
#include "platform/sys_error.h"

namespace vorlisk {

// What one positioned read gave back.
struct ReadOutcome {
  size_t bytes = 0;      // bytes placed in the buffer (fewer than asked only at the end of the volume)
  uint32_t error = 0;    // 0, or a SYS_ERROR_* code
  bool seek_failed = false;  // the failure lay in positioning at the offset, not in the read

  bool ok() const { return error == 0; }
};

class VolumeReader {
 public:
  virtual ~VolumeReader() = default;
  // Reads up to `n` bytes at the absolute byte `offset`. Interrupted and partial
  // reads are retried until `n` bytes are in, the volume ends or a read fails.
  virtual ReadOutcome read_at(uint64_t offset, void* buf, size_t n) = 0;
  // The volume's size in bytes, when the layer knows it. Readers use it to
  // bound what they reserve from counts found on the volume.
  virtual std::optional<uint64_t> size_bytes() const { return std::nullopt; }
};

// An open raw volume: its bytes, its change journal and its files by record
// number (none: every open by id fails). Closing is destruction.
struct VolumeHandle {
  std::unique_ptr<VolumeReader> reader;
  std::unique_ptr<JournalSource> journal;
  std::unique_ptr<FileIdSource> files = nullptr;
};

// The result of opening a volume: a handle, or the system error code.
struct VolumeOpenOutcome {
  VolumeOpenOutcome(std::optional<VolumeHandle> opened = std::nullopt, uint32_t code = 0, std::string what = {})
      : volume(std::move(opened)), error(code), detail(std::move(what)) {}

  std::optional<VolumeHandle> volume;
  uint32_t error = 0;
  std::string detail;  // what was wrong beyond the code, or empty
  // What was wrong in this system's own words (its error text, or what the
  // layer found), for a layer whose system has no use for the code; empty
  // where the code and `detail` tell it.
  std::string system_text;
};

// Opens the raw volume of `letter` read-only: the device or image that the drive
// map names (the real Platform's open_volume).
VolumeOpenOutcome open_device_volume(char32_t letter);

// Parses a drive-map text ("C=/dev/sdb1,D=/img.ntfs") into upper-case letter ->
// path. Entries that are not a single ASCII letter, "=" and a non-empty path are
// ignored; a later entry for a letter replaces an earlier one.
std::map<char, std::string> parse_drive_map(std::string_view text);

// The device or image path mapped to `letter` (either case) by VORLISK_DRIVES;
// none for a character that is not an ASCII letter.
std::optional<std::string> drive_device_path(char32_t letter);

// The letters of every mapped drive, upper case, in order.
std::string mapped_drive_letters();

// A VolumeReader over bytes held in memory (fakes, fuzzing, hand-made images).
std::unique_ptr<VolumeReader> make_memory_volume(std::string bytes);

}  // namespace vorlisk
