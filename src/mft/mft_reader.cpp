// The $MFT reader. One pass: the boot sector gives the geometry and where $MFT
// starts; record 0 ($MFT's own record) gives the runs of $MFT's data; the runs
// are read in order in chunks of up to 4 MiB into one reused buffer, and each
// whole record in a chunk is parsed in place. A record that straddles the end
// of a chunk or run (a record larger than a cluster, or a record size that does
// not divide 4 MiB) is put together in a small side buffer from both reads, so
// record positions, and with them every base record's number, stay exact.
//
// Sizes and offsets computed from the boot sector and the run list saturate
// instead of wrapping: an absurd offset then fails as a seek, and the number of
// records reserved for is capped, so a damaged volume cannot make the reader
// allocate from its counts.
#include "mft/mft_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/saturating.h"
#include "platform/volume_access.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// Entries reserved at most up front when the volume's size is unknown; a
// larger $MFT grows the maps as it goes.
constexpr uint64_t MAX_RESERVED_ENTRIES = uint64_t{1} << 20;

void store_progress(ScanProgress& progress, const MftWorkMap& entries, uint64_t position,
                    uint64_t total) {
  progress.entries.store(entries.size(), std::memory_order_relaxed);
  unsigned __int128 pct = static_cast<unsigned __int128>(position) * 100 / std::max<uint64_t>(total, 1);
  progress.pct.store(static_cast<uint8_t>(std::min<unsigned __int128>(pct, 100)),
                     std::memory_order_relaxed);
}

}  // namespace

Result<VolumeHandle> open_volume(const VolumeAccess& volumes, char32_t drive) {
  VolumeOpenOutcome opened = volumes.open_volume(drive);
  const std::string letter = utf8_of(drive);
  if (opened.volume) return std::move(*opened.volume);
  if (!opened.system_text.empty()) {
    return make_error(fmt::format("Could not open volume {}: {}.", letter, opened.system_text));
  }
  if (opened.error == SYS_ERROR_ACCESS_DENIED) {
    return make_error(fmt::format("Access denied opening volume {}: — administrator rights are required.", letter));
  }
  if (!opened.detail.empty()) {
    return make_error(fmt::format("Could not open volume {}: (Win32 error {}): {}.", letter, opened.error,
                                  opened.detail));
  }
  return make_error(fmt::format("Could not open volume {}: (Win32 error {}).", letter, opened.error));
}

Status read_at(VolumeHandle& volume, uint64_t offset, void* buffer, uint32_t count) {
  if (!volume.reader) {
    return make_error(fmt::format("read at {} failed (Win32 error {})", offset, SYS_ERROR_INVALID_FUNCTION));
  }
  return read_at(*volume.reader, offset, buffer, count);
}

Status read_at(VolumeReader& reader, uint64_t offset, void* buffer, uint32_t count) {
  ReadOutcome got = reader.read_at(offset, buffer, count);
  if (!got.ok()) {
    if (got.seek_failed) return make_error(fmt::format("seek to {} failed (Win32 error {})", offset, got.error));
    return make_error(fmt::format("read at {} failed (Win32 error {})", offset, got.error));
  }
  if (got.bytes < count) {
    return make_error(fmt::format("short read at {}: {} of {} bytes", offset, got.bytes, count));
  }
  return {};
}

Result<NtfsGeometry> read_ntfs_geometry(VolumeReader& reader) {
  std::vector<uint8_t> boot(BOOT_SECTOR_BYTES);
  if (Status st = read_at(reader, 0, boot.data(), BOOT_SECTOR_BYTES); !st) return std::move(st).take_error();
  Result<NtfsGeometry> parsed = parse_boot_sector(boot);
  if (!parsed) return parsed;
  if (parsed->record_size < MIN_MFT_RECORD_BYTES || parsed->record_size > MAX_MFT_RECORD_BYTES) {
    return make_error(fmt::format("implausible MFT record size {}", parsed->record_size));
  }
  return parsed;
}

Result<ScanMap> read_mft(VolumeHandle& volume, ScanProgress& progress) {
  // A handle without a reader fails as its first read would.
  if (!volume.reader) return read_at(volume, 0, nullptr, 0).take_error();
  Result<NtfsGeometry> parsed = read_ntfs_geometry(*volume.reader);
  if (!parsed) return std::move(parsed).take_error();
  const NtfsGeometry geo = *parsed;
  const auto record_size = static_cast<uint32_t>(geo.record_size);
  const uint16_t stride = geo.bytes_per_sector;

  // Record 0 describes $MFT itself.
  std::vector<uint8_t> record0;
  {
    uint32_t first_read = std::max<uint32_t>(record_size, BOOT_SECTOR_BYTES);
    std::vector<uint8_t> head(first_read);
    uint64_t mft_offset = sat_mul_u64(geo.mft_first_cluster, geo.bytes_per_cluster);
    if (Status st = read_at(volume, mft_offset, head.data(), first_read); !st) return std::move(st).take_error();
    record0.assign(head.begin(), head.begin() + record_size);
  }
  if (!apply_fixups(record0.data(), record0.size(), stride)) {
    return make_error("corrupt $MFT record 0 (fixup mismatch)");
  }
  if (std::memcmp(record0.data(), "FILE", 4) != 0) return make_error("$MFT record 0 has no FILE signature");
  MftLayout layout = find_mft_layout(record0);
  if (layout.runs.empty() || layout.data_size == 0) return make_error("could not locate $MFT data runs");

  const uint64_t total = layout.data_size / record_size;
  // Room for every record that the runs can hold inside the volume: the data
  // size and the run lengths are the volume's word only.
  const std::optional<uint64_t> volume_bytes = volume.reader->size_bytes();
  uint64_t run_bytes = 0;
  for (const DataRun& run : layout.runs) {
    uint64_t start = sat_mul_u64(run.start_cluster, geo.bytes_per_cluster);
    uint64_t length = sat_mul_u64(run.cluster_count, geo.bytes_per_cluster);
    if (volume_bytes) length = start >= *volume_bytes ? 0 : std::min(length, *volume_bytes - start);
    run_bytes = sat_add_u64(run_bytes, length);
  }
  MftWorkMap entries;
  entries.reserve(static_cast<size_t>(std::min({total, run_bytes / record_size, MAX_RESERVED_ENTRIES})));

  std::vector<uint8_t> chunk(MFT_CHUNK_BYTES);
  std::vector<uint8_t> straddle(record_size);
  size_t straddle_fill = 0;  // bytes of a record begun at the end of the previous read
  uint64_t position = 0;
  bool complete = false;

  for (const DataRun& run : layout.runs) {
    uint64_t offset = sat_mul_u64(run.start_cluster, geo.bytes_per_cluster);
    uint64_t left = sat_mul_u64(run.cluster_count, geo.bytes_per_cluster);
    while (left > 0 && !complete) {
      auto n = static_cast<uint32_t>(std::min<uint64_t>(left, MFT_CHUNK_BYTES));
      if (Status st = read_at(volume, offset, chunk.data(), n); !st) return std::move(st).take_error();
      size_t pos = 0;
      if (straddle_fill > 0) {
        size_t take = std::min<size_t>(record_size - straddle_fill, n);
        std::memcpy(straddle.data() + straddle_fill, chunk.data(), take);
        straddle_fill += take;
        pos = take;
        if (straddle_fill == record_size) {
          straddle_fill = 0;
          if (position >= total) {
            complete = true;
          } else {
            process_mft_record(straddle, stride, position, entries);
            ++position;
          }
        }
      }
      while (!complete && pos + record_size <= n) {
        if (position >= total) {
          complete = true;
          break;
        }
        process_mft_record(std::span<uint8_t>(chunk.data() + pos, record_size), stride, position, entries);
        ++position;
        pos += record_size;
      }
      if (!complete && pos < n && position < total && straddle_fill == 0) {
        straddle_fill = n - pos;
        std::memcpy(straddle.data(), chunk.data() + pos, straddle_fill);
      }
      store_progress(progress, entries, position, total);
      offset = sat_add_u64(offset, n);
      left -= n;
    }
    if (complete) break;
  }

  ScanMap out;
  out.reserve(entries.size());
  entries.for_each([&](uint64_t key, MftEntry& entry) {
    if (key == ROOT_FRN || !entry.base_seen || !entry.name) return;
    out.emplace(key, ScanRecord{entry.parent_frn, std::move(*entry.name), entry.is_dir, entry.size,
                                entry.alloc_size, filetime_to_ms(entry.mtime)});
  });
  if (out.empty()) return make_error("MFT scan produced no entries");
  return out;
}

}  // namespace vorlisk
