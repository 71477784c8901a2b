// A scanner's output as flat arrays, for the folder walks: entries of fixed
// size in segments, each segment with one block of names, so a walk of a
// million entries makes a few dozen large allocations instead of a million map
// nodes, and the index build reads it front to back.
//
// Every worker of a walk fills a list of its own, without a lock; the lists are
// spliced together at the end (segments are moved, never copied). The entry
// numbers of one list are expected to be unique, as the walks hand them out
// from one counter; to_scan_map() keeps the later of two entries that share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk {

// One entry; its name lies in its segment's `names` block.
struct ScanListEntry {
  Frn frn = 0;
  Frn parent_frn = ROOT_FRN;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  uint64_t inode = 0;  // as ScanRecord::inode
  uint32_t name_offset = 0;
  uint32_t name_length : 29 = 0;
  uint32_t is_link : 1 = 0;     // a symbolic link (its kind is its target's)
  uint32_t is_dir : 1 = 0;
  uint32_t unreadable : 1 = 0;  // a folder that could not be listed
};

struct ScanSegment {
  std::vector<ScanListEntry> entries;
  std::string names;  // the entries' names back to back, no separators

  std::string_view name(const ScanListEntry& e) const { return std::string_view(names).substr(e.name_offset, e.name_length); }
};

class ScanList {
 public:
  ScanList() = default;
  ScanList(ScanList&& other) noexcept { *this = std::move(other); }
  ScanList& operator=(ScanList&& other) noexcept {
    if (this != &other) {
      segments_ = std::move(other.segments_);
      size_ = std::exchange(other.size_, 0);
      root_alloc_size = std::exchange(other.root_alloc_size, 0);
      other.segments_.clear();
    }
    return *this;
  }
  ScanList(const ScanList&) = delete;
  ScanList& operator=(const ScanList&) = delete;

  // Segments grow with the list (each as large as the list so far, from
  // FIRST_SEGMENT_ENTRIES to SEGMENT_ENTRIES entries), so a small walk stays
  // small and a large one fills a few big arrays. A segment is full when its
  // entries are, or its names reach NAME_BYTES_PER_ENTRY bytes per entry room.
  static constexpr size_t FIRST_SEGMENT_ENTRIES = 1024;
  static constexpr size_t SEGMENT_ENTRIES = size_t{1} << 17;
  static constexpr size_t NAME_BYTES_PER_ENTRY = 24;
  // Longest name an entry can carry (a listing's names are far shorter).
  static constexpr size_t MAX_NAME_BYTES = (size_t{1} << 29) - 1;

  // Appends an entry whose name is written by `write_name(std::string& names)`
  // (appending the name's bytes, for a conversion without a temporary string).
  // False, with nothing added, for a name longer than MAX_NAME_BYTES.
  template <class WriteName>
  bool add_with(const ScanListEntry& fields, WriteName&& write_name) {
    ScanSegment& segment = current_segment();
    const size_t at = segment.names.size();
    write_name(segment.names);
    const size_t length = segment.names.size() - at;
    if (length > MAX_NAME_BYTES) {
      segment.names.resize(at);
      return false;
    }
    ScanListEntry e = fields;
    e.name_offset = static_cast<uint32_t>(at);
    e.name_length = static_cast<uint32_t>(length);
    segment.entries.push_back(e);
    ++size_;
    return true;
  }
  bool add(Frn frn, const ScanRecord& record);

  // Sets the unreadable mark of every entry whose number is in `frns`.
  void mark_unreadable(const std::unordered_set<Frn>& frns);
  // Sets the inode of every entry named in `inodes` (entry number, inode).
  void set_inodes(const std::vector<std::pair<Frn, uint64_t>>& inodes);

  // Moves every segment of `other` to the end of this list; `other` is left empty.
  void splice(ScanList&& other);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The allocated bytes of the location's top folder itself, which has no
  // entry of its own (du counts them in the location's total).
  uint64_t root_alloc_size = 0;
  const std::vector<ScanSegment>& segments() const { return segments_; }
  void clear();

 private:
  ScanSegment& current_segment();

  std::vector<ScanSegment> segments_;
  size_t size_ = 0;
};

// The list as a scan map (a later entry replaces an earlier one of the same
// number); the list is consumed.
ScanMap to_scan_map(ScanList&& list);

}  // namespace vorlisk
