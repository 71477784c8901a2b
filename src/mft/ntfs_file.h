// Reading one file of an NTFS volume from the volume's own records, for a drive
// whose volume is not mounted: the path is followed from the root folder
// (record 5) through each folder's name index ($I30: the index root and the
// index blocks), and the file's unnamed data attribute is read, resident or
// through its data runs (sparse runs and bytes past the initialized size read
// as zeros). Compressed and encrypted data, and data whose runs continue in
// other records, are refused with a clear text. Every number read from the
// volume is checked against the volume before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_reader.h"
#include "platform/platform.h"
#include "platform/volume.h"

namespace vorlisk {

// Opens the file at `path` below the volume's root ("Docs\a.txt" or
// "Docs/a.txt"). Fills `error` (a code and a text for friendly_io_error) and
// answers nothing when the volume is not NTFS, a component is missing, the path
// names a folder, or the data cannot be read here.
std::unique_ptr<FileBytes> open_ntfs_file(std::unique_ptr<VolumeReader> volume, std::string_view path,
                                          IoError& error);

// The opener of files of unmounted drives ("Z:\Docs\a.txt"): opens the drive's
// volume through `platform` for each file.
DriveFileOpener ntfs_drive_file_opener(std::shared_ptr<const Platform> platform);

}  // namespace vorlisk
