// Opening a file of an open volume by its record number, with the volume as the
// hint, to read its logical size and last-write time (the journal reader's way to
// learn what a change left behind). The open asks for attributes only and shares
// read, write and delete, so it never gets in another user's way; folders are
// never opened this way.
//
// This platform has no open by record number on a raw NTFS volume, so a real
// volume handle carries no source and every open fails; tests hand a fake.
#pragma once

#include <cstdint>
#include <optional>

namespace vorlisk {

// What an open by id read: the size (none when reading it failed; the system
// reports it signed) and the last-write time as a FILETIME (0 when not set or
// when reading it failed).
struct FileIdAttributes {
  std::optional<int64_t> size;
  uint64_t last_write_filetime = 0;
};

class FileIdSource {
 public:
  virtual ~FileIdSource() = default;
  // Opens record `frn` (sequence bits 0), reads size and time, closes it again;
  // none when the open fails.
  virtual std::optional<FileIdAttributes> read_by_id(uint64_t frn) = 0;
};

}  // namespace vorlisk
