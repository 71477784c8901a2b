// The space of an NTFS volume. The boot sector gives the geometry and the
// volume's sectors; $MFT's record 0 gives the runs of $MFT, through which record
// 6 ($Bitmap) is read; its unnamed data attribute gives the runs of the bitmap,
// which is read in 1 MiB pieces and counted, one bit per cluster, up to the
// volume's last cluster (bits past it are padding).
#include "mft/ntfs_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/saturating.h"
#include "mft/mft_reader.h"
#include "mft/ntfs_record.h"

namespace vorlisk {
namespace {

constexpr uint64_t BITMAP_RECORD = 6;
constexpr size_t BITMAP_PIECE_BYTES = 1 << 20;

// Reads `n` bytes at byte `offset` of a non-resident stream laid along `runs`;
// `too_short` is the error when the runs end first.
Status read_stream(VolumeReader& volume, const std::vector<DataRun>& runs, uint64_t cluster_bytes,
                   uint64_t offset, uint8_t* out, size_t n, const char* too_short) {
  uint64_t run_begin = 0;  // the stream offset where the run starts
  for (const DataRun& run : runs) {
    const uint64_t run_bytes = sat_mul_u64(run.cluster_count, cluster_bytes);
    const uint64_t run_end = sat_add_u64(run_begin, run_bytes);
    while (n > 0 && offset >= run_begin && offset < run_end) {
      const uint64_t within = offset - run_begin;
      const auto take = static_cast<uint32_t>(std::min<uint64_t>({n, run_end - offset, UINT32_MAX}));
      const uint64_t at = sat_add_u64(sat_mul_u64(run.start_cluster, cluster_bytes), within);
      if (Status st = read_at(volume, at, out, take); !st) return st;
      out += take;
      n -= take;
      offset += take;
    }
    if (n == 0) return {};
    run_begin = run_end;
  }
  return make_error(too_short);
}

// Record `number` of $MFT, fix-ups undone and checked.
Result<std::vector<uint8_t>> read_record(VolumeReader& volume, const NtfsGeometry& geo,
                                         const std::vector<DataRun>& mft_runs, uint64_t number) {
  std::vector<uint8_t> record(static_cast<size_t>(geo.record_size));
  if (mft_runs.empty()) {
    const uint64_t at = sat_mul_u64(geo.mft_first_cluster, geo.bytes_per_cluster);
    if (Status st = read_at(volume, at, record.data(), static_cast<uint32_t>(record.size())); !st) {
      return std::move(st).take_error();
    }
  } else if (Status st = read_stream(volume, mft_runs, geo.bytes_per_cluster, number * geo.record_size,
                                     record.data(), record.size(), "could not locate $Bitmap data");
             !st) {
    return std::move(st).take_error();
  }
  if (!apply_fixups(record.data(), record.size(), geo.bytes_per_sector)) {
    return make_error(fmt::format("corrupt $MFT record {} (fixup mismatch)", number));
  }
  if (std::memcmp(record.data(), "FILE", 4) != 0) {
    return make_error(fmt::format("$MFT record {} has no FILE signature", number));
  }
  return record;
}

}  // namespace

Result<NtfsSpace> ntfs_space(VolumeReader& volume) {
  Result<NtfsGeometry> parsed = read_ntfs_geometry(volume);
  if (!parsed) return std::move(parsed).take_error();
  const NtfsGeometry geo = *parsed;
  const uint64_t sectors_per_cluster = geo.bytes_per_cluster / geo.bytes_per_sector;
  const uint64_t clusters = sectors_per_cluster == 0 ? 0 : geo.total_sectors / sectors_per_cluster;
  const uint64_t capacity = sat_mul_u64(clusters, geo.bytes_per_cluster);
  const std::optional<uint64_t> volume_bytes = volume.size_bytes();
  if (clusters == 0 || capacity == UINT64_MAX || (volume_bytes && capacity > *volume_bytes)) {
    return make_error("implausible NTFS volume size");
  }

  Result<std::vector<uint8_t>> record0 = read_record(volume, geo, {}, 0);
  if (!record0) return std::move(record0).take_error();
  const MftLayout mft = find_mft_layout(*record0);
  if (mft.runs.empty() || mft.data_size == 0) return make_error("could not locate $MFT data runs");
  if (mft.data_size / geo.record_size <= BITMAP_RECORD) return make_error("could not locate $Bitmap data");
  Result<std::vector<uint8_t>> record6 = read_record(volume, geo, mft.runs, BITMAP_RECORD);
  if (!record6) return std::move(record6).take_error();
  // The same rule as $MFT's own data: the unnamed, non-resident data attribute.
  const MftLayout bitmap = find_mft_layout(*record6);
  if (bitmap.runs.empty()) return make_error("could not locate $Bitmap data");
  const uint64_t bitmap_bytes = clusters / 8 + (clusters % 8 != 0);
  if (bitmap.data_size < bitmap_bytes) return make_error("$Bitmap is shorter than the volume's clusters");

  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(bitmap_bytes, BITMAP_PIECE_BYTES)));
  uint64_t used = 0;
  for (uint64_t at = 0; at < bitmap_bytes; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bitmap_bytes - at));
    if (Status st = read_stream(volume, bitmap.runs, geo.bytes_per_cluster, at, piece.data(), n,
                                "$Bitmap is shorter than the volume's clusters");
        !st) {
      return std::move(st).take_error();
    }
    if (at + n == bitmap_bytes && clusters % 8 != 0) {
      piece[n - 1] &= static_cast<uint8_t>((1u << (clusters % 8)) - 1);  // padding bits past the last cluster
    }
    for (size_t i = 0; i < n; ++i) used += static_cast<uint64_t>(__builtin_popcount(piece[i]));
  }
  return NtfsSpace{capacity, (clusters - std::min(used, clusters)) * geo.bytes_per_cluster};
}

std::optional<std::pair<uint64_t, uint64_t>> mapped_ntfs_space(VolumeReader& volume) {
  Result<NtfsSpace> space = ntfs_space(volume);
  if (!space) return std::nullopt;
  return std::make_pair(space->capacity, space->free);
}

}  // namespace vorlisk
