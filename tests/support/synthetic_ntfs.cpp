/*
 * Writes NTFS structures field by field into byte buffers. Each attribute call on RecordBytes lays
 * out one attribute and appends it through raw(), so attributes stand in the order of the calls.
 * Nothing is framed until bytes() adds the header, the end marker and the update sequence.
 * SyntheticVolume::build() takes such records already finished, makes record 0 from the layout
 * with the same builder and encode_runs() unless one is given, and copies the records along the
 * layout's runs into an image.
 */
#include "support/synthetic_ntfs.h"

#include <algorithm>
#include <cstring>

namespace vorlisk::testing {

namespace {

// Stores the low `width` bytes of `v` little-endian and grows the buffer when the field passes its
// end, so a caller that needs a fixed size must keep its offsets inside it.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_name(std::vector<uint8_t>& b, size_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) put(b, at + 2 * i, name[i], 2);
}

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// A resident attribute around `value`.
std::vector<uint8_t> resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name = u"") {
  // The name follows the 24-byte resident header and the value starts at the next multiple of 8. A
  // two-letter name ends at 28, so the value starts at 32, and a 5-byte value gives a length of
  // 40.
  size_t name_at = 24;
  size_t value_at = align8(name_at + 2 * name.size());
  size_t length = align8(value_at + value.size());
  std::vector<uint8_t> a(length, 0);
  put(a, 0, type, 4);
  put(a, 4, length, 4);
  a[8] = 0;
  a[9] = static_cast<uint8_t>(name.size());
  put(a, 10, name_at, 2);
  put(a, 16, value.size(), 4);
  put(a, 20, value_at, 2);
  put_name(a, name_at, name);
  std::copy(value.begin(), value.end(), a.begin() + value_at);
  return a;
}

}  // namespace

RecordBytes& RecordBytes::std_info(uint64_t filetime) {
  // All four timestamps get the same value, and the remaining 16 bytes stay zero.
  std::vector<uint8_t> v(48, 0);
  put(v, 0, filetime, 8);
  put(v, 8, filetime, 8);
  put(v, 16, filetime, 8);
  put(v, 24, filetime, 8);
  return raw(resident(0x10, v));
}

RecordBytes& RecordBytes::file_name(uint64_t parent_reference, const std::u16string& name, uint8_t name_space) {
  // The fixed part takes 66 bytes and the name follows in UTF-16. The length byte at 64 counts
  // code units, not bytes, and the fields not set here stay zero.
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  put(v, 0, parent_reference, 8);
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = name_space;
  put_name(v, 66, name);
  return raw(resident(0x30, v));
}

RecordBytes& RecordBytes::resident_data(uint32_t length, const std::u16string& stream) {
  return raw(resident(0x80, std::vector<uint8_t>(length, 0x5A), stream));
}

RecordBytes& RecordBytes::nonresident_data(uint64_t alloc_size, uint64_t data_size, const std::vector<uint8_t>& runs,
                                           uint64_t first_vcn, const std::u16string& stream) {
  size_t name_at = 64;
  size_t runs_at = align8(name_at + 2 * stream.size());
  // The extra byte leaves at least one zero after the runs, so the list stays terminated even when
  // `runs` comes without its own end byte.
  size_t length = align8(runs_at + runs.size() + 1);
  std::vector<uint8_t> a(length, 0);
  put(a, 0, 0x80, 4);
  put(a, 4, length, 4);
  a[8] = 1;
  a[9] = static_cast<uint8_t>(stream.size());
  put(a, 10, name_at, 2);
  put(a, 16, first_vcn, 8);
  put(a, 32, runs_at, 2);
  put(a, 40, alloc_size, 8);
  // The data size goes in twice, as the real size and as the initialized size, so the stream reads
  // as fully written.
  put(a, 48, data_size, 8);
  put(a, 56, data_size, 8);
  put_name(a, name_at, stream);
  std::copy(runs.begin(), runs.end(), a.begin() + runs_at);
  return raw(a);
}

RecordBytes& RecordBytes::raw(const std::vector<uint8_t>& bytes) {
  attrs_.insert(attrs_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<uint8_t> RecordBytes::bytes(uint16_t stride, uint16_t seq) const {
  // A volume whose geometry says 0 bytes per sector still gets a record, as the division below
  // needs a non-zero stride.
  if (stride == 0) stride = 512;
  std::vector<uint8_t> r(size_, 0);
  const size_t usa_at = 48;
  uint16_t blocks = static_cast<uint16_t>(size_ / stride);
  uint16_t count = usa_count_.value_or(static_cast<uint16_t>(blocks + 1));
  // The attributes start after the full array, whatever count the header is told to claim. For
  // 1024 bytes in 512-byte blocks that is 48 + 2 * 3 = 54, rounded up to 56.
  size_t first_attr = align8(usa_at + 2 * (size_t{blocks} + 1));
  std::memcpy(r.data(), "FILE", 4);
  put(r, 4, usa_at, 2);
  put(r, 6, count, 2);
  put(r, 16, 1, 2);  // sequence number
  put(r, 18, 1, 2);  // link count
  put(r, 20, first_attr, 2);
  put(r, 22, flags_, 2);
  put(r, 28, size_, 4);
  put(r, 32, base_, 8);
  // Attributes that do not fit are cut off, so the marker and the 4 bytes after it stay inside the
  // record: at most 960 bytes for the default size.
  size_t n = std::min(attrs_.size(), size_t{size_} - 8 - first_attr);  // room for the end marker
  std::copy(attrs_.begin(), attrs_.begin() + static_cast<long>(n), r.begin() + static_cast<long>(first_attr));
  size_t end = first_attr + n;
  put(r, end, 0xFFFFFFFF, 4);
  put(r, 24, in_use_.value_or(static_cast<uint32_t>(end + 8)), 4);
  // Protect every block: the real last two bytes go to the array.
  put(r, usa_at, seq, 2);
  // This runs last because it moves bytes that must already be final. With 512-byte blocks the
  // bytes at 510 go to 50 and those at 1022 to 52. A smaller stored count leaves the later blocks
  // unprotected, and a larger one changes only the header.
  for (uint16_t k = 1; k <= blocks && k < std::max<uint16_t>(count, 1); ++k) {
    size_t tail = size_t{k} * stride - 2;
    r[usa_at + 2 * k] = r[tail];
    r[usa_at + 2 * k + 1] = r[tail + 1];
    put(r, tail, seq, 2);
  }
  return r;
}

// Each run is a header byte, the count and the delta, both little-endian in as few bytes as hold
// them. The low half of the header is the count's width and the high half the delta's, so count 64
// with delta 4 gives 11 40 04 in hex. A sparse run has delta width 0 and no delta bytes.
std::vector<uint8_t> encode_runs(const std::vector<RunSpec>& runs) {
  std::vector<uint8_t> out;
  auto width_unsigned = [](uint64_t v) {
    int w = 1;
    while (w < 8 && (v >> (8 * w)) != 0) ++w;
    return w;
  };
  // The delta is read back with its sign, so the top bit must agree: 127 fits in one byte, but 128
  // needs two.
  auto width_signed = [](int64_t v) {
    int w = 1;
    while (w < 8) {
      int64_t lo = -(int64_t{1} << (8 * w - 1)), hi = (int64_t{1} << (8 * w - 1)) - 1;
      if (v >= lo && v <= hi) break;
      ++w;
    }
    return w;
  };
  for (const RunSpec& r : runs) {
    int lw = width_unsigned(r.count);
    int ow = r.sparse ? 0 : width_signed(r.delta);
    out.push_back(static_cast<uint8_t>(lw | (ow << 4)));
    for (int i = 0; i < lw; ++i) out.push_back(static_cast<uint8_t>(r.count >> (8 * i)));
    for (int i = 0; i < ow; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(r.delta) >> (8 * i)));
  }
  out.push_back(0);
  return out;
}

uint64_t SyntheticVolume::cluster_bytes() const {
  uint8_t spc = geometry.sectors_per_cluster;
  // Above 0x80 the byte is a negative power of two: 0xF4 is 256 - 12, so 2^12 = 4096 sectors.
  uint64_t sectors = spc <= 0x80 ? spc : (uint64_t{1} << (256 - spc));
  return geometry.bytes_per_sector * sectors;
}

uint32_t SyntheticVolume::record_size() const {
  // Read as signed, a value from 0 up counts clusters and a negative one is a power of two in
  // bytes: 0xF6 is -10, so 1024.
  auto cpr = static_cast<int8_t>(geometry.clusters_per_record);
  return cpr >= 0 ? static_cast<uint32_t>(cpr * cluster_bytes()) : (1u << (-cpr));
}

std::string SyntheticVolume::build() const {
  const uint32_t rs = record_size();
  const uint64_t cb = cluster_bytes();
  std::vector<uint8_t> r0;
  if (record0) {
    r0 = *record0;
  } else {
    std::vector<RunSpec> specs;
    int64_t prev = 0;
    for (const DataRun& d : layout) {
      // Starts turn into distances from the run before: runs at clusters 4 and 100 give deltas 4
      // and 96.
      specs.push_back({d.cluster_count, static_cast<int64_t>(d.start_cluster) - prev});
      prev = static_cast<int64_t>(d.start_cluster);
    }
    uint64_t total_bytes = 0;
    for (const DataRun& d : layout) total_bytes += d.cluster_count * cb;
    r0 = RecordBytes(rs)
             .std_info(130000000000000000ULL)
             .file_name(ref(5), u"$MFT", NS_WIN32_DOS)
             .nonresident_data(total_bytes, data_size.value_or((records.size() + 1) * rs),
                               run_list.empty() ? encode_runs(specs) : run_list)
             .bytes(geometry.bytes_per_sector);
  }
  std::vector<uint8_t> stream = r0;
  // Every record is cut or zero-filled to one record size, so record n lies at n times that size
  // in the stream.
  stream.resize(rs, 0);
  for (const auto& r : records) {
    std::vector<uint8_t> rec = r;
    rec.resize(rs, 0);
    stream.insert(stream.end(), rec.begin(), rec.end());
  }
  uint64_t end = 4096;
  // The image reaches to the end of the furthest run, and is never shorter than 4096 bytes, which
  // leaves room for the boot sector.
  for (const DataRun& d : layout) end = std::max(end, (d.start_cluster + d.cluster_count) * cb);
  std::string image(end, '\0');
  // Boot sector.
  std::memcpy(&image[3], "NTFS    ", 8);
  image[11] = static_cast<char>(geometry.bytes_per_sector & 0xFF);
  image[12] = static_cast<char>(geometry.bytes_per_sector >> 8);
  image[13] = static_cast<char>(geometry.sectors_per_cluster);
  uint64_t first = layout.empty() ? 0 : layout[0].start_cluster;
  for (int i = 0; i < 8; ++i) image[48 + i] = static_cast<char>(first >> (8 * i));
  image[64] = static_cast<char>(geometry.clusters_per_record);
  // $MFT's bytes along the runs.
  size_t at = 0;
  // The bytes follow `layout` even when `run_list` tells a reader something else. Records beyond
  // the runs' room are dropped, and room left over stays zero.
  for (const DataRun& d : layout) {
    uint64_t bytes = d.cluster_count * cb;
    for (uint64_t i = 0; i < bytes && at < stream.size(); ++i, ++at) image[d.start_cluster * cb + i] = static_cast<char>(stream[at]);
  }
  return image;
}

}  // namespace vorlisk::testing
