// A record is read by its number through the runs of $MFT (from record 0), its
// fix-ups undone. A folder's entries are taken from its index root and from
// every index block of its index allocation, in order; an entry is only
// believed when the record it names is in use and carries a file name whose
// parent is that folder (a stale entry of an unused block is passed over). The
// name compares exactly first, then with ASCII letters folded, as the volume's
// own lookups fold case.
#include "mft/ntfs_file.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/little_endian.h"
#include "mft/mft_reader.h"
#include "mft/ntfs_attributes.h"
#include "mft/ntfs_record.h"
#include "platform/os_error.h"
#include "platform/volume_access.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// These are bits of the 16-bit word at offset 12 of an attribute. With either set, the clusters do
// not hold the file's plain bytes, so open_ntfs_file refuses the attribute instead of returning
// them.
constexpr uint16_t FLAG_COMPRESSED = 0x0001;
constexpr uint16_t FLAG_ENCRYPTED = 0x4000;
constexpr uint64_t ROOT_RECORD = 5;
// Caps the buffer that find_child allocates, because the block size is read from the volume
// itself.
constexpr uint32_t MAX_INDEX_BLOCK = 65536;
constexpr size_t NONRESIDENT_BYTES = 64;  // through the initialized size

IoError io_error(int code, std::string text) { return IoError{code, std::move(text)}; }

// An attribute's bytes: its value (resident) or its extents on the volume.
struct AttributeData {
  bool resident = true;
  std::string value;                // resident
  std::vector<RunExtent> extents;   // non-resident
  uint64_t size = 0;                // the logical size
  uint64_t initialized = 0;         // bytes past this read as zeros
};

// Owns the reader and turns record numbers and stream offsets into volume reads. open must succeed
// before anything else is called: it fills the geometry, the $MFT runs and the two limits on which
// the other methods rely.
class Volume {
 public:
  explicit Volume(std::unique_ptr<VolumeReader> reader) : reader_(std::move(reader)) {}

  // Starts from the boot sector, which gives the place of $MFT record 0. That record is read
  // directly by its cluster, because the runs needed by record() are stored inside it.
  bool open(IoError& error) {
    Result<NtfsGeometry> geometry = read_ntfs_geometry(*reader_);
    if (!geometry.ok()) return fail(error, EIO, geometry.error());
    g_ = *geometry;
    // A zero cluster size would divide by zero just below. The upper bound of 16 MiB keeps later
    // products small.
    if (g_.bytes_per_cluster == 0 || g_.bytes_per_cluster > (1u << 24))
      return fail(error, EIO, "the volume's geometry is implausible");
    // Without a known volume size the limit is UINT64_MAX, so extents_inside then refuses only
    // sums and products that overflow. With a size of 1,048,576 bytes and 4096-byte clusters the
    // limit is 256.
    clusters_ = reader_->size_bytes() ? *reader_->size_bytes() / g_.bytes_per_cluster : UINT64_MAX;
    std::vector<uint8_t> record0(g_.record_size);
    uint64_t at = 0;
    // The cluster number comes from the boot sector. A wrapped product would read record 0 from an
    // unrelated place.
    if (__builtin_mul_overflow(g_.mft_first_cluster, g_.bytes_per_cluster, &at))
      return fail(error, EIO, "the volume's $MFT lies outside it");
    if (!read(at, record0.data(), record0.size(), error)) return false;
    // The fix-ups come before any parsing: until they are undone, the last two bytes of each
    // stride hold a check value instead of the record's own data.
    if (!apply_fixups(record0.data(), record0.size(), g_.bytes_per_sector))
      return fail(error, EIO, "corrupt $MFT record 0 (fixup mismatch)");
    MftLayout layout = find_mft_layout(record0);
    if (layout.runs.empty() || layout.data_size == 0) return fail(error, EIO, "could not locate $MFT data runs");
    // Stored as extents that are not sparse, so that read_extents serves $MFT and ordinary files
    // alike.
    for (const DataRun& r : layout.runs) mft_.push_back(RunExtent{r.start_cluster, r.cluster_count, false});
    if (!extents_inside(mft_)) return fail(error, EIO, "the $MFT runs lie outside the volume");
    // The division drops a partial record at the end. For example, 1,048,576 bytes of 1024-byte
    // records give 1024 records, numbered 0 to 1023.
    records_ = layout.data_size / g_.record_size;
    return true;
  }

  // Record `number` with its fix-ups undone; only one in use with the FILE signature.
  std::optional<std::vector<uint8_t>> record(uint64_t number, IoError& error) {
    // This check also keeps the product below from overflowing: a number under data_size /
    // record_size, times the record size, stays below data_size.
    if (number >= records_) return fail_none(error, ENOENT, "file not found");
    std::vector<uint8_t> rec(g_.record_size);
    // The number is already checked, so no stream limit is passed. Runs that end too early show up
    // as a count below the record size.
    long got = read_extents(mft_, number * g_.record_size, rec.data(), rec.size(), UINT64_MAX, error);
    if (got < 0) return std::nullopt;
    // The order matters: the length is checked before the fix-ups, and the fix-ups before the
    // signature and flags are believed. A damaged record and a freed one both answer "file not
    // found", whereas a failed read keeps its own error.
    if (static_cast<size_t>(got) != rec.size() || !apply_fixups(rec.data(), rec.size(), g_.bytes_per_sector) ||
        std::memcmp(rec.data(), "FILE", 4) != 0 || (load_le_u16(rec.data() + 22) & RECORD_IN_USE) == 0)
      return fail_none(error, ENOENT, "file not found");
    return rec;
  }

  // Reads up to `n` bytes at `offset` of a stream laid out by `extents` (`limit`:
  // its size); sparse extents give zeros. -1 on a failed read.
  long read_extents(const std::vector<RunExtent>& extents, uint64_t offset, void* buffer, size_t n, uint64_t limit,
                    IoError& error) {
    auto* out = static_cast<uint8_t*>(buffer);
    // Returning here also keeps limit - offset below from wrapping around.
    if (offset >= limit) return 0;
    if (n > limit - offset) n = static_cast<size_t>(limit - offset);
    size_t done = 0;
    uint64_t base = 0;  // stream offset of the extent's first byte
    for (const RunExtent& e : extents) {
      if (done == n) break;
      const uint64_t length = e.cluster_count * g_.bytes_per_cluster;  // checked by extents_inside
      const uint64_t want = offset + done;
      // Skips extents that end before the wanted byte. With extents of 2 and 3 clusters of 4096
      // bytes and offset 8292, the first ends at 8192 and is skipped; in the second, inside is 100
      // and up to 12188 bytes can be taken.
      if (want >= base + length) {
        base += length;
        continue;
      }
      const uint64_t inside = want - base;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, length - inside));
      // decode_run_extents gives a sparse extent start cluster 0, so reading it from the volume
      // would return the boot sector's bytes instead of zeros.
      if (e.sparse) {
        std::memset(out + done, 0, take);
      } else if (!read(e.start_cluster * g_.bytes_per_cluster + inside, out + done, take, error)) {
        return -1;
      }
      done += take;
      base += length;
    }
    // Less than n when the extents or the limit end first. Callers that need a full block compare
    // the count.
    return static_cast<long>(done);
  }

  // Whether every extent lies inside the volume (and their lengths add up in 64 bits).
  bool extents_inside(const std::vector<RunExtent>& extents) const {
    // The total includes sparse extents because they take up room in the stream. Its product with
    // the cluster size is what lets read_extents multiply and add lengths without checks of its
    // own.
    uint64_t total = 0;
    for (const RunExtent& e : extents) {
      uint64_t end = 0;
      if (__builtin_add_overflow(e.start_cluster, e.cluster_count, &end)) return false;
      // The end is exclusive, so an extent may end exactly at clusters_. A sparse one occupies no
      // clusters and may be longer than the volume.
      if (!e.sparse && end > clusters_) return false;
      if (__builtin_add_overflow(total, e.cluster_count, &total)) return false;
    }
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(total, g_.bytes_per_cluster, &bytes);
  }

  uint64_t cluster_bytes() const { return g_.bytes_per_cluster; }
  uint16_t stride() const { return g_.bytes_per_sector; }

 private:
  // All or nothing: a short read counts as a failure even when the reader reports no error, so
  // callers do not parse a half-filled buffer.
  bool read(uint64_t offset, void* buffer, size_t n, IoError& error) {
    ReadOutcome r = reader_->read_at(offset, buffer, n);
    if (!r.ok() || r.bytes != n) return fail(error, EIO, "read at " + std::to_string(offset) + " failed");
    return true;
  }
  // Both helpers fill the error and give the failing return value, so that a check can report and
  // leave in one statement.
  static bool fail(IoError& error, int code, std::string text) {
    error = io_error(code, std::move(text));
    return false;
  }
  static std::nullopt_t fail_none(IoError& error, int code, std::string text) {
    error = io_error(code, std::move(text));
    return std::nullopt;
  }

  std::unique_ptr<VolumeReader> reader_;
  NtfsGeometry g_;
  std::vector<RunExtent> mft_;
  // Zero until open has succeeded, so record() refuses every number before that.
  uint64_t records_ = 0;
  uint64_t clusters_ = 0;
};

uint16_t attribute_flags(const RecordAttribute& a) { return a.bytes.size() >= 14 ? load_le_u16(a.bytes.data() + 12) : 0; }

// The UTF-8 name of an attribute ("" for an unnamed one).
std::string attribute_name(const RecordAttribute& a) {
  // The direct reads of bytes 9 to 11 rely on record_attributes, which admits only attributes of
  // at least 16 bytes.
  const size_t units = a.bytes[9];
  const size_t offset = load_le_u16(a.bytes.data() + 10);
  // The length counts 16-bit units: "$I30" is 4 units, so at offset 24 it needs 32 bytes. A name
  // that does not fit is treated like an unnamed attribute.
  if (units == 0 || offset + 2 * units > a.bytes.size()) return {};
  return drive_name_text(std::string_view(reinterpret_cast<const char*>(a.bytes.data()) + offset, 2 * units));
}

// The bytes of a resident or non-resident attribute; nothing when its header
// does not fit or its runs do not lie inside the volume.
std::optional<AttributeData> attribute_data(Volume& volume, const RecordAttribute& a) {
  AttributeData data;
  const auto& b = a.bytes;
  if (b[8] == 0) {
    if (b.size() < 24) return std::nullopt;
    const uint32_t length = load_le_u32(b.data() + 16);
    const uint16_t offset = load_le_u16(b.data() + 20);
    // The offset is tested first, so that the subtraction cannot wrap. Comparing with the
    // remainder also avoids adding two numbers from the volume.
    if (offset > b.size() || length > b.size() - offset) return std::nullopt;
    // The value is copied because the attribute's bytes are only a view into the record buffer,
    // which does not outlive the opening of the file.
    data.value.assign(reinterpret_cast<const char*>(b.data()) + offset, length);
    data.size = data.initialized = length;
    return data;
  }
  if (b.size() < NONRESIDENT_BYTES) return std::nullopt;
  if (load_le_u64(b.data() + 16) != 0) return std::nullopt;  // a later extent of a split attribute
  data.resident = false;
  auto extents = decode_run_extents(b, load_le_u16(b.data() + 32));
  if (!extents || !volume.extents_inside(*extents)) return std::nullopt;
  data.extents = std::move(*extents);
  data.size = load_le_u64(b.data() + 48);
  // Clamped to the logical size, so that the part read from the volume cannot reach past the end
  // of the file.
  data.initialized = std::min(load_le_u64(b.data() + 56), data.size);
  uint64_t covered = 0;
  for (const RunExtent& e : data.extents) covered += e.cluster_count;  // no overflow: extents_inside
  // With 4096-byte clusters, a size of 10000 needs 3 clusters. Two cover only 8192 bytes, so the
  // attribute is refused here rather than read as a file with a missing tail.
  if (covered * volume.cluster_bytes() < data.size) return std::nullopt;  // runs continue elsewhere
  return data;
}

// Takes over the volume as well as the attribute's data, since a non-resident file is still read
// from the volume after open_ntfs_file has returned. A default AttributeData makes it an empty
// file.
class NtfsFileBytes : public FileBytes {
 public:
  NtfsFileBytes(std::unique_ptr<Volume> volume, AttributeData data) : volume_(std::move(volume)), data_(std::move(data)) {}
  uint64_t size() const override { return data_.size; }
  long read_at(uint64_t offset, void* buffer, size_t n, IoError& error) override {
    if (offset >= data_.size) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, data_.size - offset));
    if (data_.resident) {
      std::memcpy(buffer, data_.value.data() + offset, n);
      return static_cast<long>(n);
    }
    // Up to the initialized size from the volume, zeros after it.
    size_t from_disk = offset >= data_.initialized ? 0 : static_cast<size_t>(std::min<uint64_t>(n, data_.initialized - offset));
    if (from_disk > 0) {
      long got = volume_->read_extents(data_.extents, offset, buffer, from_disk, data_.initialized, error);
      if (got < 0) return -1;
      from_disk = static_cast<size_t>(got);
    }
    // Also clears whatever read_extents left unfilled, so all n bytes of the buffer are defined.
    std::memset(static_cast<uint8_t*>(buffer) + from_disk, 0, n - from_disk);
    return static_cast<long>(n);
  }

 private:
  std::unique_ptr<Volume> volume_;
  AttributeData data_;
};

bool names_match(std::string_view entry, std::string_view wanted, bool fold) {
  return fold ? ascii_iequals(entry, wanted) : entry == wanted;
}

// Calls fn(record number, name) for every named entry of an index node's
// entries (`node` from the node header on).
template <class Fn>
void for_each_index_entry(std::span<const uint8_t> node, Fn&& fn) {
  if (node.size() < 16) return;
  // Both offsets count from the node header, not from the start of the block. The end is cut to
  // the node's real size because it comes from the volume.
  const uint32_t first = load_le_u32(node.data());
  const uint32_t end = std::min<uint32_t>(load_le_u32(node.data() + 4), static_cast<uint32_t>(node.size()));
  size_t pos = first;
  while (pos + 16 <= end) {
    const uint8_t* e = node.data() + pos;
    const uint16_t length = load_le_u16(e + 8);
    const uint16_t key = load_le_u16(e + 10);
    const uint16_t flags = load_le_u16(e + 12);
    if (flags & 2) break;  // the last entry carries no name
    // A length below 16 would not move past the entry header, and zero would loop forever. The
    // loop condition has already ensured that end - pos does not wrap.
    if (length < 16 || length > end - pos) break;
    // The key is a file name value that starts 16 bytes into the entry: 66 fixed bytes, then the
    // name. A name of 5 units needs a key of at least 76 bytes; an entry that is too small is
    // skipped and the walk goes on.
    if (key >= 66 && 16u + key <= length) {
      const size_t units = e[16 + 64];
      if (66 + 2 * units <= key)
        fn(load_le_u64(e) & FRN_MASK,
           drive_name_text(std::string_view(reinterpret_cast<const char*>(e) + 16 + 66, 2 * units)));
    }
    pos += length;
  }
}

// Whether record `rec` carries a file name `name` whose parent is `folder`.
bool named_below(const std::vector<uint8_t>& rec, uint64_t folder, std::string_view name, bool fold) {
  // A record can carry several file names, such as hard links in other folders or a short DOS
  // name, so each is tried. Parent and name must match in the same attribute.
  for (const RecordAttribute& a : record_attributes(rec)) {
    if (a.type != ATTR_FILE_NAME || a.bytes[8] != 0 || a.bytes.size() < 24) continue;
    const uint16_t offset = load_le_u16(a.bytes.data() + 20);
    if (offset > a.bytes.size() || a.bytes.size() - offset < 66) continue;
    const uint8_t* v = a.bytes.data() + offset;
    const size_t units = v[64];
    if (66 + 2 * units > a.bytes.size() - offset) continue;
    std::string own = drive_name_text(std::string_view(reinterpret_cast<const char*>(v) + 66, 2 * units));
    if ((load_le_u64(v) & FRN_MASK) == folder && names_match(own, name, fold)) return true;
  }
  return false;
}

// The record number of `name` in folder `folder`, or nothing.
std::optional<uint64_t> find_child(Volume& volume, uint64_t folder, const std::vector<uint8_t>& dir,
                                   std::string_view name, IoError& error) {
  // Names are gathered from the root and all blocks before any is compared, so that an exact match
  // in a late block wins over a folded match in an early one.
  std::vector<std::pair<uint64_t, std::string>> entries;
  auto take = [&](uint64_t number, std::string entry) { entries.emplace_back(number, std::move(entry)); };
  // Stays zero without a usable index root, and then the index blocks are not read, since only the
  // root tells their size.
  uint32_t block_size = 0;
  std::optional<AttributeData> allocation;
  for (const RecordAttribute& a : record_attributes(dir)) {
    // Only the index named "$I30" lists file names; other indexes of the record are passed over.
    if ((a.type != ATTR_INDEX_ROOT && a.type != ATTR_INDEX_ALLOCATION) || attribute_name(a) != "$I30") continue;
    auto data = attribute_data(volume, a);
    if (!data) continue;
    if (a.type == ATTR_INDEX_ROOT) {
      // The index root has a 16-byte header of its own, followed by the 16-byte node header.
      if (!data->resident || data->value.size() < 32) continue;
      const auto* v = reinterpret_cast<const uint8_t*>(data->value.data());
      block_size = load_le_u32(v + 8);
      for_each_index_entry(std::span<const uint8_t>(v + 16, data->value.size() - 16), take);
    } else if (!data->resident) {
      allocation = std::move(data);
    }
  }
  // The lower bound keeps the loop moving and leaves room for the 24 bytes skipped in each block.
  // The allocation is read only after the attribute loop, so the order of the two attributes does
  // not matter.
  if (allocation && block_size >= 512 && block_size <= MAX_INDEX_BLOCK) {
    std::vector<uint8_t> block(block_size);
    for (uint64_t at = 0; at + block_size <= allocation->size; at += block_size) {
      long got = volume.read_extents(allocation->extents, at, block.data(), block.size(), allocation->size, error);
      // A failed read ends the lookup with its error, because the name might be in that block. A
      // block that is read but has no valid signature or fix-ups is just passed over.
      if (got < 0) return std::nullopt;
      if (static_cast<size_t>(got) != block.size() || std::memcmp(block.data(), "INDX", 4) != 0 ||
          !apply_fixups(block.data(), block.size(), volume.stride()))
        continue;
      // The node header of an index block starts at byte 24, after the block's own header.
      for_each_index_entry(std::span<const uint8_t>(block.data() + 24, block.size() - 24), take);
    }
  }
  // With "readme.txt" and "README.TXT" in one folder, asking for "README.TXT" finds the second in
  // the exact pass. Asking for "Readme.txt" fails that pass, and the folded one takes whichever
  // comes first in the index.
  for (bool fold : {false, true}) {
    for (const auto& [number, entry] : entries) {
      if (!names_match(entry, name, fold)) continue;
      // An entry whose record cannot be used is no failure of the lookup. Its error is dropped and
      // the next candidate is tried.
      IoError ignored;
      auto rec = volume.record(number, ignored);
      if (rec && named_below(*rec, folder, name, fold)) return number;
    }
  }
  error = io_error(ENOENT, "file not found");
  return std::nullopt;
}

}  // namespace

// Follows the path one component at a time with find_child, then picks the first unnamed data
// attribute of the last record. On success the volume moves into the returned object; on failure
// it is closed with this function's own pointer.
std::unique_ptr<FileBytes> open_ntfs_file(std::unique_ptr<VolumeReader> reader, std::string_view path, IoError& error) {
  auto volume = std::make_unique<Volume>(std::move(reader));
  if (!volume->open(error)) return nullptr;
  uint64_t current = ROOT_RECORD;
  std::optional<std::vector<uint8_t>> rec = volume->record(current, error);
  if (!rec) return nullptr;
  while (!path.empty()) {
    // For "\Docs\a.txt" the first cut is at 0 and gives an empty component, which is skipped; then
    // come "Docs" and "a.txt". Without a further separator the path becomes empty, which ends the
    // loop.
    size_t cut = path.find_first_of("\\/");
    std::string_view component = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (component.empty()) continue;
    // A file in the middle of the path has no name index, so the lookup below it ends as "file not
    // found".
    auto child = find_child(*volume, current, *rec, component, error);
    if (!child) return nullptr;
    // The number and the record must change together: find_child reads the entries from the record
    // but checks their parent against the number.
    current = *child;
    rec = volume->record(current, error);
    if (!rec) return nullptr;
  }
  // Tested after the walk, so an empty path, which stays at the root folder, is also answered as a
  // folder.
  if (load_le_u16(rec->data() + 22) & RECORD_IS_DIRECTORY) {
    error = io_error(EISDIR, os_error_text(EISDIR));
    return nullptr;
  }
  bool listed_elsewhere = false;
  for (const RecordAttribute& a : record_attributes(*rec)) {
    if (a.type == ATTR_ATTRIBUTE_LIST) listed_elsewhere = true;
    // Named data attributes are alternate streams and do not belong to the file's main content.
    if (a.type != ATTR_DATA || a.bytes[9] != 0) continue;
    const uint16_t flags = attribute_flags(a);
    // The flags are tested before the data is decoded, so the reader of the message learns the
    // real reason. With both bits set, encryption is reported.
    if (flags & FLAG_ENCRYPTED) {
      error = io_error(EOPNOTSUPP, "encrypted on the drive — its content can only be read on Windows by its owner");
      return nullptr;
    }
    if (flags & FLAG_COMPRESSED) {
      error = io_error(EOPNOTSUPP, "compressed on the drive — mount the drive to read it");
      return nullptr;
    }
    auto data = attribute_data(*volume, a);
    if (!data) {
      error = io_error(EOPNOTSUPP, "its data continues in other records of the drive — mount the drive to read it");
      return nullptr;
    }
    return std::make_unique<NtfsFileBytes>(std::move(volume), std::move(*data));
  }
  // Reached only when this record has no unnamed data. The attribute list shows that the record's
  // attributes are spread over others, so answering with an empty file would be wrong.
  if (listed_elsewhere) {
    error = io_error(EOPNOTSUPP, "its data lies in other records of the drive — mount the drive to read it");
    return nullptr;
  }
  return std::make_unique<NtfsFileBytes>(std::move(volume), AttributeData{});  // no data: an empty file
}

NtfsDriveFiles::NtfsDriveFiles(std::shared_ptr<const FileAccess> inner, std::shared_ptr<const VolumeAccess> volumes)
    : inner_(std::move(inner)), volumes_(std::move(volumes)) {}

std::unique_ptr<FileBytes> NtfsDriveFiles::open_drive_file(const std::string& path, IoError& error) const {
  // Two characters are needed for the drive letter and the colon, which are cut off before the
  // walk.
  if (path.size() < 2) {
    error = io_error(ENOENT, "file not found");
    return nullptr;
  }
  // The cast keeps a byte above 0x7F from being sign-extended into a huge character code.
  VolumeOpenOutcome opened = volumes_->open_volume(static_cast<unsigned char>(path[0]));
  if (!opened.volume || !opened.volume->reader) {
    error = io_error(ENXIO, "drive " + path.substr(0, 2) + " cannot be opened");
    return nullptr;
  }
  // The reader moves out of the handle into the file, so each opened file has a volume reader of
  // its own. "Z:\Docs\a.txt" opens volume Z and walks "\Docs\a.txt".
  return open_ntfs_file(std::move(opened.volume->reader), std::string_view(path).substr(2), error);
}

DirLister& NtfsDriveFiles::folders() const { return inner_->folders(); }
PortableLister& NtfsDriveFiles::portable_folders() const { return inner_->portable_folders(); }
Result<uint32_t> NtfsDriveFiles::read_file_attributes(const std::string& path) const {
  return inner_->read_file_attributes(path);
}
bool NtfsDriveFiles::folder_listable(const std::string& path) const {
  // A drive read from its own records hides no folder: its index lists them all.
  if (!path.empty() && !inner_->system_reaches(path)) return true;
  return inner_->folder_listable(path);
}
// For an unreached drive this opens the file only to learn its size, so a folder or encrypted data
// comes back as an error. The second value is then a plain 0.
Result<OwnSizeAndTime> NtfsDriveFiles::read_own_size_and_time(const std::string& path) const {
  if (inner_->system_reaches(path)) return inner_->read_own_size_and_time(path);
  // A drive read from its own records: the size of its data.
  IoError error;
  std::unique_ptr<FileBytes> bytes = open_drive_file(path, error);
  if (!bytes) return make_error(error.text);
  return OwnSizeAndTime{bytes->size(), 0};
}
Result<FileIdentity> NtfsDriveFiles::read_file_identity(const std::string& path) const {
  return inner_->read_file_identity(path);
}
// Both ways give the caller the same ReadOnlyFile; of_bytes wraps the volume-backed bytes.
std::optional<ReadOnlyFile> NtfsDriveFiles::open_file(const std::string& path, IoError& error) const {
  if (inner_->system_reaches(path)) return inner_->open_file(path, error);
  std::unique_ptr<FileBytes> bytes = open_drive_file(path, error);
  if (!bytes) return std::nullopt;
  return ReadOnlyFile::of_bytes(std::move(bytes));
}
Result<std::string> NtfsDriveFiles::canonical_path(const std::string& path) const { return inner_->canonical_path(path); }
Result<std::string> NtfsDriveFiles::working_folder() const { return inner_->working_folder(); }
bool NtfsDriveFiles::system_reaches(const std::string& path) const { return inner_->system_reaches(path); }
PathKind NtfsDriveFiles::path_kind(const std::string& path, bool follow_link) const {
  return inner_->path_kind(path, follow_link);
}
Status NtfsDriveFiles::check_replaceable(const std::string& path, ExpectedFile expected) const {
  return inner_->check_replaceable(path, expected);
}
Result<std::string> NtfsDriveFiles::read_whole_file(const std::string& path, uint64_t max_bytes) const {
  return inner_->read_whole_file(path, max_bytes);
}
Result<AlignedBytes> NtfsDriveFiles::read_whole_file_aligned(const std::string& path, uint64_t max_bytes) const {
  return inner_->read_whole_file_aligned(path, max_bytes);
}
Status NtfsDriveFiles::write_file_replacing(const std::string& temp_path, const std::string& final_path,
                                           std::string_view bytes, std::optional<uint32_t> mode) const {
  return inner_->write_file_replacing(temp_path, final_path, bytes, mode);
}
Status NtfsDriveFiles::copy_file_replacing(const std::string& from, const std::string& temp_path,
                                          const std::string& final_path, uint32_t mode) const {
  return inner_->copy_file_replacing(from, temp_path, final_path, mode);
}
bool NtfsDriveFiles::create_folders(const std::string& path, IoError& error) const {
  return inner_->create_folders(path, error);
}
Status NtfsDriveFiles::remove_path(const std::string& path) const { return inner_->remove_path(path); }
Status NtfsDriveFiles::remove_tree(const std::string& path) const { return inner_->remove_tree(path); }
Result<int64_t> NtfsDriveFiles::last_write_ms(const std::string& path) const { return inner_->last_write_ms(path); }
Status NtfsDriveFiles::set_last_write_ms(const std::string& path, int64_t ms) const {
  return inner_->set_last_write_ms(path, ms);
}

// The old file access becomes the inner one of the new object. The volumes must already be set,
// because the new object takes them as they are at this call.
PlatformSeams with_ntfs_drive_files(PlatformSeams seams) {
  seams.files = std::make_shared<const NtfsDriveFiles>(std::move(seams.files), seams.volumes);
  return seams;
}

}  // namespace vorlisk
