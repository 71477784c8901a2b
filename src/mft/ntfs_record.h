// The on-disk NTFS structures that the $MFT reader understands: the boot
// sector's geometry, FILE records with their attributes, and data runs. Every
// offset and length comes from the volume and is checked before use; nothing
// here reads outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/frn_map.h"

namespace vorlisk {

inline constexpr uint32_t MIN_MFT_RECORD_BYTES = 48;  // the FILE record header
inline constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// Geometry of an NTFS volume, from its boot sector.
struct NtfsGeometry {
  uint16_t bytes_per_sector = 0;   // also the fix-up stride
  uint64_t bytes_per_cluster = 0;  // saturates at UINT64_MAX on absurd values
  uint64_t record_size = 0;        // saturates likewise; checked by the reader
  uint64_t mft_first_cluster = 0;
  uint64_t total_sectors = 0;      // the sectors of the volume (the backup boot sector excluded)
};

// Reads the boot sector (`boot` holds at least 80 bytes). Errors:
// "volume boot sector is not NTFS", "invalid bytes-per-sector in boot sector".
// The record size is not range-checked here.
Result<NtfsGeometry> parse_boot_sector(std::span<const uint8_t> boot);

// Checks and undoes the update sequence (fix-ups) of one record in place, the
// sequence number repeated every `stride` bytes. False when the record is
// damaged (count below 2, array outside the record, a block end that does not
// carry the sequence number), shorter than 8 bytes, or the stride is below 2.
// Blocks that end past `length` are left alone.
bool apply_fixups(uint8_t* record, size_t length, uint16_t stride);

// One recorded run of $MFT, in clusters.
struct DataRun {
  uint64_t start_cluster = 0;
  uint64_t cluster_count = 0;
  bool operator==(const DataRun&) const = default;
};

// Decodes the data runs of a non-resident attribute (`attr` is the whole
// attribute, `runs_offset` where its run list starts). Sparse runs are skipped
// without moving the start of the next run; a run whose start cluster comes out
// negative or whose count is 0 is not recorded. Stops at a 0 header byte, at a
// header above 0x8F, at a length width outside 1..8 or at a run that does not
// fit inside the attribute.
std::vector<DataRun> decode_data_runs(std::span<const uint8_t> attr, size_t runs_offset);

// One extent of a run list for reading an attribute's bytes: `cluster_count`
// clusters from `start_cluster`, or a sparse extent (no clusters on the volume;
// its bytes read as zeros).
struct RunExtent {
  uint64_t start_cluster = 0;
  uint64_t cluster_count = 0;
  bool sparse = false;
};

// The whole run list, sparse extents kept in their place (same stop rules as
// decode_data_runs); nothing when a start cluster comes out negative or leaves
// the 64-bit range, since the list then names no place on the volume.
std::optional<std::vector<RunExtent>> decode_run_extents(std::span<const uint8_t> attr, size_t runs_offset);

// The attributes of one record (fix-ups applied) that the walk rules admit: each
// one's type and its whole bytes, inside the record's limit.
struct RecordAttribute {
  uint32_t type = 0;
  std::span<const uint8_t> bytes;
};
std::vector<RecordAttribute> record_attributes(std::span<const uint8_t> record);

// The working state of one file while $MFT is read, under the number of its
// base record.
struct MftEntry {
  std::optional<std::string> name;
  uint8_t name_space = 0;
  uint64_t parent_frn = 0;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  uint64_t mtime = 0;  // FILETIME of the last standard information read
  bool is_dir = false;
  bool base_seen = false;
};

// The working map of one $MFT pass: key (base record number) -> MftEntry. The
// entries sit in one vector in order of first appearance, found through a flat
// hash of their keys, so a pass allocates nothing per record once reserved.
class MftWorkMap {
 public:
  void reserve(size_t n);
  size_t size() const { return entries_.size(); }
  // The entry of `key`, inserted empty when absent.
  MftEntry& operator[](uint64_t key);
  const MftEntry* find(uint64_t key) const;
  // Calls fn(key, entry) for every entry in order of first appearance.
  template <class Fn>
  void for_each(Fn&& fn) {
    for (auto& [key, entry] : entries_) fn(key, entry);
  }

 private:
  FrnMap<uint64_t> slots_;
  std::vector<std::pair<uint64_t, MftEntry>> entries_;
};

// Processes the record at position `position` of $MFT (`record` holds the
// record's `record.size()` bytes, fix-ups not yet applied; they are applied in
// place). Damaged records, records without the FILE signature or not in use
// and records shorter than MIN_MFT_RECORD_BYTES are skipped; answers whether
// the record was taken.
bool process_mft_record(std::span<uint8_t> record, uint16_t stride, uint64_t position,
                        MftWorkMap& entries);

// What record 0 says about $MFT itself: the runs of its unnamed, non-resident
// data attribute (the last such attribute with runs wins) and its data size.
struct MftLayout {
  std::vector<DataRun> runs;
  uint64_t data_size = 0;
};
MftLayout find_mft_layout(std::span<const uint8_t> record0);

// The time in ms since 1970 of a FILETIME (0 stays 0; earlier than 1970 comes
// out negative, truncated toward zero).
int64_t filetime_to_ms(uint64_t filetime);

}  // namespace vorlisk
