// The capacity and free space of an NTFS volume, read from the volume itself:
// the capacity from the boot sector (its clusters times the cluster size, the
// figure the file system reports for a mounted volume), the free space from the
// cluster allocation bitmap ($Bitmap, record 6 of $MFT), whose clear bits are
// the free clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/result.h"
#include "platform/volume.h"

namespace vorlisk {

struct NtfsSpace {
  uint64_t capacity = 0;  // bytes
  uint64_t free = 0;      // bytes
};

// Reads the space of the NTFS volume behind `volume`. Errors: the read texts
// of the $MFT reader ("read at {} failed (Win32 error {})", "short read at {}:
// {} of {} bytes"), the boot sector's ("volume boot sector is not NTFS", ...),
// "implausible NTFS volume size", "implausible MFT record size {}",
// "corrupt $MFT record {} (fixup mismatch)", "$MFT record {} has no FILE
// signature", "could not locate $MFT data runs", "could not locate $Bitmap
// data", "$Bitmap is shorter than the volume's clusters". Reads the bitmap in
// chunks; allocates nothing from the volume's counts.
Result<NtfsSpace> ntfs_space(VolumeReader& volume);

// (capacity, free) of ntfs_space, or nothing when it fails: the form in which
// the volumes list asks for a mapped drive's space.
std::optional<std::pair<uint64_t, uint64_t>> mapped_ntfs_space(VolumeReader& volume);

}  // namespace vorlisk
