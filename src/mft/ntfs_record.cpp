// Parsing of the NTFS boot sector, FILE records, their attributes and data runs.
//
// A record is trusted for nothing: every attribute's length is checked against
// the record's limit (min(bytes in use, record size)), and each attribute is
// then read through a bounded cursor over its own bytes (the codec's Decoder),
// so no field of one attribute can come from the next one or from past the
// record. Attributes whose headers or values do not fit are passed over: a
// resident attribute shorter than its 24-byte header, a non-resident one
// shorter than its header up to the data size (56 bytes).
#include "mft/ntfs_record.h"

#include <cstring>

#include "codec/codec.h"
#include "common/little_endian.h"
#include "common/saturating.h"
#include "index/volume_index.h"
#include "mft/ntfs_attributes.h"
#include "text/text.h"

namespace vorlisk {

namespace {

constexpr size_t ATTR_HEADER_BYTES = 16;
constexpr size_t RESIDENT_HEADER_BYTES = 24;
// The non-resident header through the data size, the last field read.
constexpr size_t NONRESIDENT_HEADER_BYTES = 56;
constexpr uint8_t NAME_SPACE_DOS = 2;

bool has_file_signature(const uint8_t* r) { return std::memcmp(r, "FILE", 4) == 0; }

// 2^shift, saturating.
uint64_t sat_pow2(unsigned shift) { return shift >= 64 ? UINT64_MAX : (uint64_t{1} << shift); }

// Calls fn(attribute bytes, offset in record) for every attribute that the walk
// rules admit: from the first attribute offset while a 16-byte header fits
// below `limit`, ending at the end marker, a length below 16 or an attribute
// that reaches past the limit.
template <class Fn>
void walk_attributes(const uint8_t* rec, size_t limit, Fn&& fn) {
  size_t pos = load_le_u16(rec + 20);
  while (pos + ATTR_HEADER_BYTES <= limit) {
    const uint8_t* a = rec + pos;
    if (load_le_u32(a) == ATTR_END) break;
    uint32_t length = load_le_u32(a + 4);
    if (length < ATTR_HEADER_BYTES || length > limit - pos) break;
    fn(a, static_cast<size_t>(length), pos);
    pos += length;
  }
}

// A bounded cursor over one attribute's bytes: a read at any offset stays
// inside the attribute, and one that does not fit leaves the decoder failed
// (and reading zeros), checked once with ok().
class AttributeBytes {
 public:
  AttributeBytes(const uint8_t* attr, size_t length)
      : bytes_(reinterpret_cast<const char*>(attr), length) {}
  size_t length() const { return bytes_.size(); }
  // A decoder positioned at `offset` of the attribute.
  Decoder at(size_t offset) const {
    if (offset > bytes_.size()) {
      Decoder past(std::string_view{});
      past.fail("attribute field out of range");
      return past;
    }
    return Decoder(bytes_.substr(offset));
  }
  uint8_t u8(size_t offset) const { return at(offset).u8(); }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string_view bytes_;
};

}  // namespace

Result<NtfsGeometry> parse_boot_sector(std::span<const uint8_t> boot) {
  if (boot.size() < 72 || std::memcmp(boot.data() + 3, "NTFS", 4) != 0) {
    return make_error("volume boot sector is not NTFS");
  }
  NtfsGeometry g;
  g.bytes_per_sector = load_le_u16(boot.data() + 11);
  if (g.bytes_per_sector == 0 || (g.bytes_per_sector & (g.bytes_per_sector - 1)) != 0) {
    return make_error("invalid bytes-per-sector in boot sector");
  }
  // The byte is a signed power-of-two exponent only above 0x80: 0x80 itself is
  // 128 sectors, the 64 KiB clusters of 512-byte sectors that formatters write.
  uint8_t spc = boot[13];
  uint64_t sectors = spc <= 0x80 ? spc : sat_pow2(256u - spc);
  g.bytes_per_cluster = sat_mul_u64(g.bytes_per_sector, sectors);
  g.total_sectors = load_le_u64(boot.data() + 40);
  g.mft_first_cluster = load_le_u64(boot.data() + 48);
  auto cpr = static_cast<int8_t>(boot[64]);
  g.record_size = cpr >= 0 ? sat_mul_u64(static_cast<uint64_t>(cpr), g.bytes_per_cluster)
                           : sat_pow2(static_cast<unsigned>(-cpr));
  return g;
}

namespace {

// Calls fn(count, start, sparse) for every run of the list, in order, with the
// stop rules of decode_data_runs; `start` is the start cluster (undefined for a
// sparse run). Answers false when a start cluster left the signed 64-bit range.
template <class Fn>
bool for_each_run(std::span<const uint8_t> attr, size_t runs_offset, Fn&& fn) {
  int64_t current = 0;
  size_t pos = runs_offset;
  while (pos < attr.size()) {
    uint8_t h = attr[pos];
    if (h == 0 || h > 0x8F) break;
    unsigned len_bytes = h & 0x0F;
    unsigned off_bytes = h >> 4;
    if (len_bytes < 1 || len_bytes > 8) break;
    if (1 + len_bytes + off_bytes > attr.size() - pos) break;
    const uint8_t* p = attr.data() + pos + 1;
    uint64_t count = 0;
    for (unsigned b = 0; b < len_bytes; ++b) count |= static_cast<uint64_t>(p[b]) << (8 * b);
    pos += 1 + len_bytes + off_bytes;
    if (off_bytes == 0) {  // sparse: no clusters, the next run stays relative to `current`
      fn(count, int64_t{0}, true);
      continue;
    }
    const uint8_t* q = p + len_bytes;
    uint64_t raw = 0;
    for (unsigned b = 0; b < off_bytes; ++b) raw |= static_cast<uint64_t>(q[b]) << (8 * b);
    if (off_bytes < 8 && (q[off_bytes - 1] & 0x80)) raw |= ~uint64_t{0} << (8 * off_bytes);
    int64_t delta = static_cast<int64_t>(raw);
    // A start cluster that leaves the signed 64-bit range belongs to no volume:
    // the list is damaged from here on.
    if (__builtin_add_overflow(current, delta, &current)) return false;
    fn(count, current, false);
  }
  return true;
}

}  // namespace

std::vector<DataRun> decode_data_runs(std::span<const uint8_t> attr, size_t runs_offset) {
  std::vector<DataRun> runs;
  for_each_run(attr, runs_offset, [&](uint64_t count, int64_t start, bool sparse) {
    if (!sparse && start >= 0 && count > 0) runs.push_back(DataRun{static_cast<uint64_t>(start), count});
  });
  return runs;
}

std::optional<std::vector<RunExtent>> decode_run_extents(std::span<const uint8_t> attr, size_t runs_offset) {
  std::vector<RunExtent> extents;
  bool sound = true;
  bool whole = for_each_run(attr, runs_offset, [&](uint64_t count, int64_t start, bool sparse) {
    if (!sparse && start < 0) sound = false;
    extents.push_back(RunExtent{sparse ? 0 : static_cast<uint64_t>(start), count, sparse});
  });
  if (!whole || !sound) return std::nullopt;
  return extents;
}

std::vector<RecordAttribute> record_attributes(std::span<const uint8_t> record) {
  std::vector<RecordAttribute> out;
  if (record.size() < MIN_MFT_RECORD_BYTES) return out;
  size_t limit = load_le_u32(record.data() + 24);
  if (limit > record.size()) limit = record.size();
  walk_attributes(record.data(), limit, [&](const uint8_t* a, size_t length, size_t) {
    out.push_back(RecordAttribute{load_le_u32(a), std::span<const uint8_t>(a, length)});
  });
  return out;
}

bool apply_fixups(uint8_t* record, size_t length, uint16_t stride) {
  if (record == nullptr || length < 8 || stride < 2) return false;
  size_t count = load_le_u16(record + 6);
  if (count < 2) return false;
  size_t offset = load_le_u16(record + 4);
  if (offset + 2 * count > length) return false;
  uint16_t seq = load_le_u16(record + offset);
  for (size_t k = 1; k < count; ++k) {
    size_t end = k * stride;
    if (end > length) return true;  // the remaining entries describe blocks past this record
    if (load_le_u16(record + end - 2) != seq) return false;
    record[end - 2] = record[offset + 2 * k];
    record[end - 1] = record[offset + 2 * k + 1];
  }
  return true;
}

void MftWorkMap::reserve(size_t n) {
  slots_.reserve(n);
  entries_.reserve(n);
}

MftEntry& MftWorkMap::operator[](uint64_t key) {
  uint64_t& slot = slots_[key];
  if (slot == 0) {
    entries_.emplace_back(key, MftEntry{});
    slot = entries_.size();  // 1-based, so 0 means new
  }
  return entries_[slot - 1].second;
}

const MftEntry* MftWorkMap::find(uint64_t key) const {
  const uint64_t* slot = slots_.find(key);
  return slot ? &entries_[*slot - 1].second : nullptr;
}

bool process_mft_record(std::span<uint8_t> record, uint16_t stride, uint64_t position,
                        MftWorkMap& entries) {
  size_t size = record.size();
  uint8_t* rec = record.data();
  if (size < MIN_MFT_RECORD_BYTES) return false;
  if (!apply_fixups(rec, size, stride)) return false;
  if (!has_file_signature(rec)) return false;
  uint16_t flags = load_le_u16(rec + 22);
  if ((flags & RECORD_IN_USE) == 0) return false;
  size_t limit = load_le_u32(rec + 24);
  if (limit > size) limit = size;

  uint64_t base = load_le_u64(rec + 32) & 0x0000'FFFF'FFFF'FFFFULL;
  MftEntry& entry = entries[base != 0 ? base : position];
  if (base == 0) {
    entry.base_seen = true;
    entry.is_dir = (flags & RECORD_IS_DIRECTORY) != 0;
  }

  walk_attributes(rec, limit, [&](const uint8_t* a, size_t length, size_t) {
    const AttributeBytes attr(a, length);
    const uint32_t type = load_le_u32(a);  // inside the 16-byte header that the walk checked
    const bool resident = a[8] == 0;
    const bool unnamed = a[9] == 0;
    if (resident && length < RESIDENT_HEADER_BYTES) return;
    if (!resident && length < NONRESIDENT_HEADER_BYTES) return;
    switch (type) {
      case ATTR_STANDARD_INFORMATION: {
        if (!resident) return;
        Decoder value = attr.at(attr.at(20).u16());
        value.bytes(8);  // creation time
        const uint64_t mtime = value.u64();
        value.bytes(16);  // the rest of the time block must be there too
        if (!value.ok()) return;
        entry.mtime = mtime;
        return;
      }
      case ATTR_FILE_NAME: {
        if (!resident) return;
        Decoder value = attr.at(attr.at(20).u16());
        const uint64_t parent = value.u64();
        value.bytes(56);
        const uint8_t name_units = value.u8();
        const uint8_t name_space = value.u8();
        const std::string_view name = value.bytes(2 * size_t{name_units});
        if (!value.ok()) return;
        bool take = !entry.name || (entry.name_space == NAME_SPACE_DOS && name_space != NAME_SPACE_DOS);
        if (!take) return;
        entry.name = drive_name_text(name);
        entry.name_space = name_space;
        entry.parent_frn = parent & FRN_MASK;
        return;
      }
      case ATTR_DATA: {
        if (!unnamed) return;
        if (resident) {
          const uint32_t value_length = attr.at(16).u32();
          entry.size = sat_add_u64(entry.size, value_length);
          entry.alloc_size = sat_add_u64(entry.alloc_size, value_length);
          return;
        }
        Decoder header = attr.at(16);
        const uint64_t first_vcn = header.u64();
        header.bytes(16);  // last VCN, run offset, compression, padding
        const uint64_t alloc_size = header.u64();
        const uint64_t data_size = header.u64();
        if (!header.ok()) return;
        if (first_vcn != 0) return;  // a later extent of a split attribute
        entry.size = sat_add_u64(entry.size, data_size);
        entry.alloc_size = sat_add_u64(entry.alloc_size, alloc_size);
        return;
      }
      default:
        return;
    }
  });
  return true;
}

MftLayout find_mft_layout(std::span<const uint8_t> record0) {
  MftLayout layout;
  size_t size = record0.size();
  if (size < MIN_MFT_RECORD_BYTES) return layout;
  const uint8_t* rec = record0.data();
  size_t limit = load_le_u32(rec + 24);
  if (limit > size) limit = size;
  walk_attributes(rec, limit, [&](const uint8_t* a, size_t length, size_t) {
    if (load_le_u32(a) != ATTR_DATA || a[8] == 0 || a[9] != 0) return;
    if (length < NONRESIDENT_HEADER_BYTES) return;
    const AttributeBytes attr(a, length);
    const uint16_t runs_offset = attr.at(32).u16();
    Decoder sizes = attr.at(48);
    const uint64_t data_size = sizes.u64();
    if (!sizes.ok()) return;
    layout.data_size = data_size;
    if (runs_offset < length) layout.runs = decode_data_runs(attr.span(), runs_offset);
  });
  return layout;
}

int64_t filetime_to_ms(uint64_t filetime) {
  if (filetime == 0) return 0;
  __int128 delta = static_cast<__int128>(filetime) - static_cast<__int128>(FILETIME_UNIX_EPOCH);
  return static_cast<int64_t>(delta / 10000);
}

}  // namespace vorlisk
