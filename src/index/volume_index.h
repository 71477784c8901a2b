// The in-memory index of one drive or folder: one IndexRecord per file and folder
// below its root, the lower-cased name block that the name search scans, the
// record lookup by Frn and the aggregated folder sizes.
//
// Layout: names are not stored per record. `names` holds every record's name as
// the file system spells it and `name_arena` its full Unicode lower-case form,
// each name followed by one 0 byte, both in record order; a record's name runs
// from its offset to the 0 byte before the next record's offset. So a record is
// 48 bytes and an index of millions of records makes no per-name allocation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/path_style.h"
#include "common/result.h"
#include "index/excludes.h"
#include "index/frn_map.h"
#include "platform/clock.h"

namespace vorlisk {

// A file's NTFS record number (the low 48 bits of its file reference); folder
// walks number their entries from 100. The root of every index is 5 and has no
// record of its own.
using Frn = uint64_t;
inline constexpr Frn ROOT_FRN = 5;
inline constexpr Frn FRN_MASK = 0x0000'FFFF'FFFF'FFFFULL;
// Walks up a parent chain that are bounded (marks) stop after this many
// components; paths and folder totals are whole at any depth.
inline constexpr size_t MAX_PATH_COMPONENTS = 128;

// Record indexes and name offsets are 32 bits: an index holds at most
// MAX_INDEX_RECORDS records (so NO_RECORD is never a record index) and each of
// its two name arenas stays at most MAX_ARENA_BYTES long (below 4 GiB).
inline constexpr uint64_t MAX_INDEX_RECORDS = 0xFFFF'FFFEULL;
inline constexpr uint64_t MAX_ARENA_BYTES = 0xFFFF'FFFFULL;
inline constexpr uint32_t NO_RECORD = 0xFFFF'FFFFU;

// What a scanner delivers for one entry.
struct ScanRecord {
  Frn parent_frn = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  // For a file with more than one name (hard links), its number on the file
  // system, which its names share; 0 for a folder and a file of one name. The
  // build counts the bytes of one of the names that share a number.
  uint64_t inode = 0;
  // A further name of a file whose bytes count under another name, as decided
  // before (a cache file keeps the decision); the build keeps it.
  bool extra_link = false;
  // A folder the scan could not list: what it holds is unknown, not absent.
  bool unreadable = false;

  bool operator==(const ScanRecord&) const = default;
};

// A scanner's output: one entry per file and folder, never one for the root.
using ScanMap = std::unordered_map<Frn, ScanRecord>;
// The folder walks' output in flat arrays (index/scan_list.h).
class ScanList;

// (journal id, next USN) read before a scan; where live monitoring starts.
struct JournalPosition {
  uint64_t journal_id = 0;
  uint64_t next_usn = 0;

  bool operator==(const JournalPosition&) const = default;
};

// The labels of how an index was built.
inline constexpr std::string_view METHOD_MFT = "MFT";
inline constexpr std::string_view METHOD_USN = "USN";
inline constexpr std::string_view METHOD_SVC = "SVC";
inline constexpr std::string_view METHOD_WALK = "WALK";
// Read from an ext2/3/4 file system's device (ext4/ext4_reader.h).
inline constexpr std::string_view METHOD_EXT4 = "EXT4";
// Read from a btrfs subvolume's tree (btrfs/btrfs_scan.h).
inline constexpr std::string_view METHOD_BTRFS = "BTRFS";

// One file or folder of an index. Records are never removed and never move: a
// record index names the same record for the life of the index.
struct IndexRecord {
  Frn frn = 0;
  Frn parent_frn = ROOT_FRN;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  uint32_t name_offset = 0;  // start of the record's name in VolumeIndex::names
  uint8_t is_dir : 1 = 0;
  uint8_t deleted : 1 = 0;   // a tombstone left by a live change
  uint8_t system : 1 = 0;    // system mark
  uint8_t excluded : 1 = 0;  // excluded mark
  // A further name of a file counted under another name (a hard link): found
  // by searches, but its bytes count in no total.
  uint8_t extra_link : 1 = 0;
  uint8_t unreadable : 1 = 0;  // a folder the scan could not list (ScanRecord::unreadable)
};

// Allocates as std::allocator does, but a resize leaves the new elements
// unwritten (making one with no arguments does nothing): the maker of a large
// array of records then writes each record once, whole, on several threads,
// instead of a default record first on one thread. Every new element must be
// written whole before it is read; copies and pushes construct as usual.
template <class T>
struct UnwrittenOnResize : std::allocator<T> {
  using value_type = T;
  UnwrittenOnResize() = default;
  template <class U>
  UnwrittenOnResize(const UnwrittenOnResize<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// The records of an index. resize() leaves new records unwritten (see above).
using RecordArray = std::vector<IndexRecord, UnwrittenOnResize<IndexRecord>>;

// The bits of VolumeIndex::record_flags: what a query tests of every record
// before anything else.
inline constexpr uint8_t RECORD_FLAG_DELETED = 1;
inline constexpr uint8_t RECORD_FLAG_SYSTEM = 2;
inline constexpr uint8_t RECORD_FLAG_EXCLUDED = 4;
inline constexpr uint8_t RECORD_FLAG_DIR = 8;
inline uint8_t record_flags_of(const IndexRecord& r) {
  return static_cast<uint8_t>((r.deleted ? RECORD_FLAG_DELETED : 0) | (r.system ? RECORD_FLAG_SYSTEM : 0) |
                              (r.excluded ? RECORD_FLAG_EXCLUDED : 0) | (r.is_dir ? RECORD_FLAG_DIR : 0));
}

// Codes of VolumeIndex::parent_folders besides a folder number.
inline constexpr uint32_t FOLDER_ROOT = 0xFFFF'FFFFU;    // directly below the root
inline constexpr uint32_t FOLDER_ORPHAN = 0xFFFF'FFFEU;  // the parent has no record
inline constexpr uint32_t FOLDER_NONE = 0xFFFF'FFFDU;    // the parent's record is no folder

// The bytes that a record adds to the folder totals: a live file's or folder's
// allocated size (a folder's own blocks count, as they do in du's totals), 0
// for a tombstone and a further name of a file.
inline uint64_t counted_bytes(const IndexRecord& r) {
  return r.deleted || r.extra_link ? 0 : r.alloc_size;
}

// Which records name the same file of several names.
struct LinkNames {
  std::unordered_map<Frn, uint64_t> inode_of;               // record's number -> file number
  std::unordered_map<uint64_t, std::vector<Frn>> names_of;  // file number -> record numbers

  // Records `frn` as a name of file `inode` (0: of no shared file), leaving a
  // group it was in before; answers the file number it had (0: none).
  uint64_t set(Frn frn, uint64_t inode);
  bool empty() const { return inode_of.empty(); }
};

struct VolumeIndex {
  unsigned __int128 elapsed_ms = 0;  // build time in whole milliseconds
  FrnMap<uint32_t> by_frn;      // Frn -> index of the newest live record with that number
  FrnMap<uint64_t> dir_bytes;   // folder Frn -> allocated bytes of the folder and all below it (5 = root total)
  // The allocated bytes of the location's top folder itself, which has no
  // record: part of the root's total in dir_bytes (as du counts it), never of
  // total_bytes. Kept by the cache file; 0 where the scan did not tell it.
  uint64_t root_alloc_size = 0;
  std::string method;           // "MFT", "USN", "SVC", "EXT4", "BTRFS" or "WALK"
  uint64_t files = 0;           // live file records
  uint64_t dirs = 0;            // live folder records
  uint64_t total_bytes = 0;     // sum of counted_bytes over live records
  uint64_t usn_cursor = 0;      // next USN to read from the change journal
  std::string root;             // "C:" for a drive, the path for a folder
  RecordArray records;  // resize() leaves new records unwritten
  std::string names;                  // display names, each followed by a 0 byte
  std::string name_arena;             // lower-cased names, each followed by a 0 byte
  std::vector<uint32_t> name_offsets; // per record, start of its lower-cased name in name_arena
  // Per record, the record index that by_frn gives for its parent_frn, or
  // NO_RECORD below the root and where the parent has no record: filled by
  // fill_parent_index and kept equal to those lookups by live changes and
  // deletions, so that bulk work up the parent chains needs no map lookup.
  // Empty (code must then look the parents up) only for an index that no build
  // made.
  std::vector<uint32_t> parent_index;
  // Per record, extension_code of its lower-cased name: filled by
  // fill_extension_codes (every build calls it) and extended by push_record,
  // so that an extension test passes over most records by one byte each
  // instead of their names. Names never change, so nothing else moves it.
  // Shorter than `records` (code must then read the names) only for an index
  // that no build made. One byte a record.
  std::vector<uint8_t> extension_codes;
  // Per record, mtime_bucket of its modification time: filled with
  // extension_codes, extended by push_record and kept by set_record_mtime,
  // through which every change of a record's time goes, so that a time test
  // passes over most records by two bytes each instead of their rows. Shorter
  // than `records` (code must then read the rows) only for an index that no
  // build made. Two bytes a record.
  std::vector<uint16_t> mtime_buckets;
  // Per record, record_flags_of it: filled once the marks are (every build
  // and restore), extended by push_record and kept by the marks and by
  // retire_record, through which every change of those bits goes, so that a
  // test of the tombstone, the marks and the kind passes over most records by
  // one byte each instead of their rows. Shorter than `records` (code must
  // then read the rows) only for an index that no build made.
  std::vector<uint8_t> record_flags;
  // The folder numbering: folder number f is record folder_records[f], the
  // folders numbered a level at a time from the root by fill_parent_index (a
  // pass in folder order meets a parent first), a folder made later taking
  // the next number; a folder keeps its number for the life of the index.
  // folder_lookup holds (record << 32 | number) in record order, for the
  // number of a record. With it, per record, the number of the folder that
  // parent_index gives (or a FOLDER_ code), and per folder the same of its own
  // parent: both kept with parent_index by live changes, so that a per-folder
  // table of a query (a byte a folder) is all a record's path test reads of
  // its parents. Out of step with `records` (code must then use
  // parent_index) only for an index that no build made.
  std::vector<uint32_t> folder_records;
  std::vector<uint64_t> folder_lookup;
  std::vector<uint32_t> parent_folders;
  std::vector<uint32_t> folder_parents;
  // Whether every live record is the one that by_frn gives for the low 48 bits
  // of its Frn (no repeated number, none above 48 bits, none claiming the
  // root's), so that a record's path is the path of its own chain. Set with
  // parent_index; a live change can only clear it.
  bool frns_owned = false;
  std::optional<JournalPosition> journal;
  // The file numbers of the records of files with several names (from the
  // scan's ScanRecord::inode and from live changes): a live change that adds or
  // removes one of those names keeps the file's bytes counted once.
  LinkNames link_names;
  bool restored = false;
  // When the content was read from the disk, in milliseconds since 1970 (the
  // wall clock): the registration of a scan, or for a restored index the time
  // its cache file carries; 0 when unknown.
  int64_t read_at_ms = 0;
  // Which content this is: every registration and every applied change (a
  // journal batch, a deletion) gives the index a number that no index of this
  // process has had before (renew_generation). Tables derived from the records
  // are keyed on it; 0 until the first renewal.
  uint64_t generation = 0;

  uint32_t record_count() const { return static_cast<uint32_t>(records.size()); }
  // The name of record i as the file system spells it.
  std::string_view name(uint32_t i) const;
  // The lower-cased name of record i, from the name block.
  std::string_view lower_name(uint32_t i) const;
  // The aggregated allocated bytes below folder `frn` (0 without an entry).
  uint64_t folder_bytes(Frn frn) const;
  // The record of `frn`, or nullptr.
  const IndexRecord* find(Frn frn) const;
  IndexRecord* find(Frn frn);

  // Appends a record and its two name forms (the lower-cased one is computed
  // here); returns its index. Leaves by_frn, marks and counters to the caller.
  // Returns NO_RECORD and changes nothing when the record would take the index
  // past MAX_INDEX_RECORDS or an arena past MAX_ARENA_BYTES.
  uint32_t push_record(IndexRecord record, std::string_view name);
  // Sets the modification time of record i, its bucket too.
  void set_record_mtime(uint32_t i, int64_t mtime_ms);
  // Copies record i's tombstone, marks and kind into record_flags (when that
  // column is in step); every change of those bits is followed by it.
  void sync_record_flags(uint32_t i);
  // Whether the folder numbering and its two columns cover every record.
  bool folders_in_step() const {
    return parent_folders.size() == records.size() && folder_parents.size() == folder_records.size() &&
           folder_lookup.size() == folder_records.size();
  }
  // The folder number of record i, or FOLDER_NONE when it is no folder.
  uint32_t folder_number(uint32_t i) const;
  // Sets parent_folders[i] (and the folder's own entry of folder_parents) from
  // parent_index[i], as a change of that entry requires.
  void link_parent_folder(uint32_t i);

  // Bytes held by everything of the index (records, both name forms, offsets, maps).
  size_t memory_bytes() const;
};

// Builds an index from a scanner's output (consumed). `start` is the instant from
// which the build time is measured. `journal` stays absent, `usn_cursor` 0 and
// `restored` false; the caller sets them. Records are sorted by their lower-cased
// names (bytes, a proper prefix first; equal names keep the map's enumeration
// order); marks come from the exclude list that `excludes` reads (none: no folder
// is excluded).
//
// A scan that does not fit the 32-bit limits (more than MAX_INDEX_RECORDS
// entries, or names that would take an arena past MAX_ARENA_BYTES) is refused
// with an error text by try_build_volume_index; build_volume_index then yields an
// index of that root and method with no records at all (never a partial one).
// The scan map is released in either case.
Result<VolumeIndex> try_build_volume_index(std::string root, ScanMap&& scan,
                                           const Stopwatch& start,
                                           std::string_view method, const ExcludeReader& excludes = {});
VolumeIndex build_volume_index(std::string root, ScanMap&& scan,
                               const Stopwatch& start,
                               std::string_view method, const ExcludeReader& excludes = {});
// The same from the flat output of a folder walk (index/scan_list.h); the list's
// order is the enumeration order.
Result<VolumeIndex> try_build_volume_index(std::string root, ScanList&& scan,
                                           const Stopwatch& start,
                                           std::string_view method, const ExcludeReader& excludes = {});
VolumeIndex build_volume_index(std::string root, ScanList&& scan,
                               const Stopwatch& start,
                               std::string_view method, const ExcludeReader& excludes = {});

// The last steps of every build, once the records, both name forms, the
// counters and by_frn are in place: the marks under the current exclude list
// (from `excludes`) and the folder totals. Builds from other sources than a scan
// map (a cache file) call it so that their marks and totals are the same.
void mark_and_total_index(VolumeIndex& index, const ExcludeReader& excludes = {});
// The same for an index whose parent_index and frns_owned are filled already,
// as fill_parent_index fills them (a build that looked the parents up in a
// pass of its own).
void mark_and_total_linked_index(VolumeIndex& index, const ExcludeReader& excludes = {});
// A one-byte code of the last '.'-separated part of a lower-cased name: 0 for a
// name without '.', else 1..255 from those bytes. A name that ends with "." +
// `ext` has the code of the last part of `ext` (extension_code_of_suffix), so
// a different code rules the name out.
uint8_t extension_code(std::string_view lower_name);
uint8_t extension_code_of_suffix(std::string_view ext);
// Fills extension_codes from the lower-cased names and mtime_buckets from the
// records.
void fill_query_columns(VolumeIndex& index);

// A modification time's bucket of 2^26 ms (about 18.6 hours) since 1970:
// 1..MTIME_BUCKET_UNSURE - 1 for the times from the second bucket on to 2109,
// MTIME_BUCKET_UNSURE for every other time (0, before 1970, the first bucket,
// after 2109), whose record alone can say. Times in different buckets that are
// both sure compare as their buckets do.
inline constexpr unsigned MTIME_BUCKET_SHIFT = 26;
inline constexpr uint16_t MTIME_BUCKET_UNSURE = 0;
inline constexpr uint16_t MTIME_BUCKET_LAST = 0xFFFF;  // unsure too
inline uint16_t mtime_bucket(int64_t mtime_ms) {
  if (mtime_ms <= 0) return MTIME_BUCKET_UNSURE;
  const int64_t bucket = mtime_ms >> MTIME_BUCKET_SHIFT;
  return bucket >= MTIME_BUCKET_LAST ? MTIME_BUCKET_LAST : static_cast<uint16_t>(bucket);
}
// Fills parent_index and frns_owned from the records and by_frn (every build
// calls it or fills them the same way), and the folder numbering with its
// columns from them.
void fill_parent_index(VolumeIndex& index);
// Fills the folder numbering and its two columns from parent_index.
void fill_folder_columns(VolumeIndex& index);
// The same from the folders of the index in record order
// (folders_in_record_order): reads no record's flags byte, so it may run while
// the marks are written.
void fill_folder_columns(VolumeIndex& index, std::vector<uint32_t> in_record_order);
std::vector<uint32_t> folders_in_record_order(const VolumeIndex& index);
// Fills record_flags from the records.
void fill_record_flags(VolumeIndex& index);
// The parent of record i by the lookup that parent_index stands for.
uint32_t lookup_parent_index(const VolumeIndex& index, uint32_t i);

// Gives a built index the allocated bytes of its location's own folder
// (root_alloc_size, which was 0), counted in the root's total from then on.
void add_root_alloc_size(VolumeIndex& index, uint64_t bytes);
// The location's own folder takes `bytes` now (it grew, or another folder
// stands at its path): root_alloc_size and the root's total move by the difference.
void set_root_alloc_size(VolumeIndex& index, uint64_t bytes);

// `elapsed_ms` = whole milliseconds since `start`; 0 if its clock reads earlier.
void set_build_time(VolumeIndex& index, const Stopwatch& start);
// Gives `index` a generation no index of this process has had (one counter for
// the whole process, so a rescan of a location never repeats the number of the
// index it replaces).
void renew_generation(VolumeIndex& index);

// Recomputes `files`, `dirs`, `total_bytes` and `dir_bytes` from the live
// records (tombstones count nothing), as a build computes them: each live file
// credits its folder and every further ancestor, a file
// whose folder has no live record credits that folder's entry only, and a folder
// that no live file lies below has no entry. A cycle of parent links credits
// each of its folders once.
void recount_index(VolumeIndex& index);

// Whether an index of `records` records whose arenas hold `name_bytes` and
// `lower_bytes` bytes (terminating 0 bytes included) stays within the limits.
bool fits_index_limits(uint64_t records, uint64_t name_bytes, uint64_t lower_bytes);

// The component that stands for a break in a chain of parent links.
inline constexpr std::string_view ORPHAN_COMPONENT = "<orphan>";

// The record indexes of the chain from `frn` (only its low 48 bits count) up to
// the root, the record first, at any depth. False when the chain breaks: a
// parent without a live record, or a parent link that comes back to a record of
// the chain (a cycle, which ends at its first repeat); `chain` then holds the
// records met before the break, each once. A record index at or past `usable`
// counts as no record.
bool collect_path_chain(const VolumeIndex& index, Frn frn, std::vector<uint32_t>& chain,
                        size_t usable = SIZE_MAX);

// The full path of the record with that Frn (the newest record of that number;
// only the low 48 bits of `frn` count), following parent links to the root and
// joined with the separator of the root's style, whole at any depth. A break in
// the chain (collect_path_chain) gives the component "<orphan>" right after the
// root, then the records below the break. 5 gives the root alone.
std::string record_path(const VolumeIndex& index, Frn frn);
// The same path from the chain that collect_path_chain gave (`whole`: its answer),
// for a caller that needs the chain as well.
std::string chain_path(const VolumeIndex& index, std::span<const uint32_t> chain, bool whole);

// The Frn of the record that a typed path names inside this index (5 for the
// root itself), or nothing. The root prefix and the names compare by the rule
// of the root's style (same_entry_name: exact under a POSIX root, folding ASCII
// letters under a Windows root); the rest is split at the separators of that
// style; of live siblings that match, the first in record order wins. The caller picks the
// index whose root contains the path.
std::optional<Frn> find_path_frn(const VolumeIndex& index, std::string_view path);

// The first record in record order that is not deleted, lies directly below
// `parent` and whose name is `name` by same_entry_name under the index's root;
// with `folders_only`, files are passed over. nullptr when there is none. Scans
// every record: it serves single lookups, not bulk work.
const IndexRecord* find_child_record(const VolumeIndex& index, Frn parent, std::string_view name,
                                     bool folders_only);

// Whether the typed name `typed` names an entry called `name` below a root of
// `style`. Under a POSIX root a name is bytes: the two must be identical (so
// Readme, readme and README are three entries). Under a Windows root they are
// equal folding the ASCII letters A-Z only; other bytes must be identical.
bool same_entry_name(PathStyle style, std::string_view name, std::string_view typed);
// Whether `path` begins with the root text `root` by the same rule (the root's
// own style decides) and the prefix ends on a character boundary of `path`.
// Nothing is said about what follows the prefix.
bool starts_with_root(std::string_view path, std::string_view root);

}  // namespace vorlisk
