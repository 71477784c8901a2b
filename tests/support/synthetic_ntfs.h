// Hand-made NTFS structures for the cases a formatter never writes: FILE
// records built attribute by attribute with their update sequence, data-run
// lists, and small volumes (boot sector + $MFT laid along chosen runs) served
// from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mft/ntfs_record.h"

namespace vorlisk::testing {

inline constexpr uint8_t NS_POSIX = 0, NS_WIN32 = 1, NS_DOS = 2, NS_WIN32_DOS = 3;

class RecordBytes {
 public:
  explicit RecordBytes(uint32_t size = 1024) : size_(size) {}
  RecordBytes& flags(uint16_t f) { flags_ = f; return *this; }  // default: in use
  RecordBytes& base(uint64_t reference) { base_ = reference; return *this; }
  RecordBytes& std_info(uint64_t filetime);
  RecordBytes& file_name(uint64_t parent_reference, const std::u16string& name, uint8_t name_space);
  RecordBytes& resident_data(uint32_t length, const std::u16string& stream = u"");
  RecordBytes& nonresident_data(uint64_t alloc_size, uint64_t data_size, const std::vector<uint8_t>& runs,
                                uint64_t first_vcn = 0, const std::u16string& stream = u"");
  // Appends bytes as they are (a damaged or odd attribute).
  RecordBytes& raw(const std::vector<uint8_t>& bytes);
  // Bytes in use as stored in the header (default: through the end marker).
  RecordBytes& bytes_in_use(uint32_t n) { in_use_ = n; return *this; }
  RecordBytes& update_sequence_count(uint16_t n) { usa_count_ = n; return *this; }

  // The record as on disk: every `stride`-byte block ends in `seq`, the true
  // bytes in the update sequence array at offset 48.
  std::vector<uint8_t> bytes(uint16_t stride = 512, uint16_t seq = 0x0A0B) const;

 private:
  uint32_t size_;
  uint16_t flags_ = 1;
  uint64_t base_ = 0;
  std::optional<uint32_t> in_use_;
  std::optional<uint16_t> usa_count_;
  std::vector<uint8_t> attrs_;
};

// A run of a data-run list: `delta` from the previous non-sparse run's start.
struct RunSpec {
  uint64_t count;
  int64_t delta;
  bool sparse = false;
};
std::vector<uint8_t> encode_runs(const std::vector<RunSpec>& runs);

struct SyntheticGeometry {
  uint16_t bytes_per_sector = 512;
  uint8_t sectors_per_cluster = 8;     // the boot sector byte
  uint8_t clusters_per_record = 0xF6;  // the boot sector byte (-10: 1024 bytes)
};

// A volume image: the boot sector at 0 and $MFT's records (record 0 first)
// laid in order along `layout` (start cluster, cluster count). Record 0 is made
// here ($MFT, in use, a non-resident data attribute whose runs are `run_list`,
// or the encoding of `layout` when empty, and whose data size is `data_size`,
// or every record given) unless `record0` is given.
struct SyntheticVolume {
  SyntheticGeometry geometry;
  std::vector<DataRun> layout{{4, 64}};
  std::vector<std::vector<uint8_t>> records;  // positions 1, 2, ...
  std::vector<uint8_t> run_list;
  std::optional<uint64_t> data_size;
  std::optional<std::vector<uint8_t>> record0;

  uint64_t cluster_bytes() const;
  uint32_t record_size() const;
  std::string build() const;
};

// A reference to record `n` with sequence number 1.
inline uint64_t ref(uint64_t n) { return n | (uint64_t{1} << 48); }

}  // namespace vorlisk::testing
