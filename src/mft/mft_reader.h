// Volume access and the $MFT reader: opens the raw volume of a drive letter and
// reads its whole master file table in one sequential pass of 4 MiB chunks,
// folding extension records into their base records, into the scanner output
// (one ScanRecord per named, in-use file or folder, keyed by its base record
// number; the root folder, record 5, is never present).
//
// Everything is read through the platform layer's VolumeReader, so a test can
// hand the reader an image in memory or a file made by the system's tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "mft/ntfs_record.h"
#include "platform/volume.h"
#include "platform/volume_access.h"

namespace vorlisk {

inline constexpr size_t BOOT_SECTOR_BYTES = 4096;
inline constexpr size_t MFT_CHUNK_BYTES = 4 * 1024 * 1024;
inline constexpr uint32_t MAX_MFT_RECORD_BYTES = 65536;

// (apply_fixups and the record parser live in mft/ntfs_record.h.)

// Opens the raw volume of `letter` for reading through the platform. Errors:
// "Could not open volume {}: {the system's text}." where the layer gives the
// reason in its system's own words (VolumeOpenOutcome::system_text), else
// "Access denied opening volume {}: — administrator rights are required." and
// "Could not open volume {}: (Win32 error {})." (the letter as passed), with
// ": {what was wrong}" before the final full stop when the layer tells it.
Result<VolumeHandle> open_volume(const VolumeAccess& volumes, char32_t letter);

// Reads exactly `count` bytes at the absolute byte `offset`. Errors:
// "seek to {} failed (Win32 error {})", "read at {} failed (Win32 error {})",
// "short read at {}: {} of {} bytes". No retry beyond the layer's own.
Status read_at(VolumeHandle& volume, uint64_t offset, void* buffer, uint32_t count);
Status read_at(VolumeReader& reader, uint64_t offset, void* buffer, uint32_t count);

// Reads and checks the boot sector of the volume behind `reader`: its geometry,
// the MFT record size from MIN_MFT_RECORD_BYTES to MAX_MFT_RECORD_BYTES.
// Errors: the read_at texts, "volume boot sector is not NTFS", "invalid
// bytes-per-sector in boot sector", "implausible MFT record size {}".
Result<NtfsGeometry> read_ntfs_geometry(VolumeReader& reader);

// Reads the whole $MFT of an open NTFS volume. Stores the number of files seen
// into progress.entries and 0..100 into progress.pct once per chunk; never
// touches phase. Leaves the handle open. Errors: the read_at texts,
// "volume boot sector is not NTFS", "invalid bytes-per-sector in boot sector",
// "implausible MFT record size {}", "corrupt $MFT record 0 (fixup mismatch)",
// "$MFT record 0 has no FILE signature", "could not locate $MFT data runs",
// "MFT scan produced no entries". Nothing is partly returned.
//
// Record sizes from 1 to 47 bytes (smaller than a FILE record header) are
// refused as implausible. A record that straddles the end of a run or chunk is
// put together from both reads, so every record keeps its position.
Result<ScanMap> read_mft(VolumeHandle& volume, ScanProgress& progress);

}  // namespace vorlisk
