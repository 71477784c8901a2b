/*
 * Keeps entries in segments filled front to back, their names in one block per segment. An add
 * appends to the last segment or opens a larger one; splicing hands over whole segments, and the
 * marking passes then walk every entry. Converting to a map copies everything out and empties the
 * list.
 */
#include "index/scan_list.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "platform/memory_hint.h"

namespace vorlisk {

ScanSegment& ScanList::current_segment() {
  if (!segments_.empty()) {
    ScanSegment& last = segments_.back();
    // Both limits are tested before the name is written, so the last name may run past the names'
    // limit and make the string grow.
    if (last.entries.size() < last.entries.capacity() &&
        last.names.size() < last.entries.capacity() * NAME_BYTES_PER_ENTRY) {
      return last;
    }
  }
  // Filled by entries alone, segments take 1024, 1024, 2048, 4096 and so on, up to 131072.
  const size_t entries = std::clamp(size_, FIRST_SEGMENT_ENTRIES, SEGMENT_ENTRIES);
  ScanSegment& segment = segments_.emplace_back();
  segment.entries.reserve(entries);
  segment.names.reserve(entries * NAME_BYTES_PER_ENTRY);
  advise_huge_pages(segment.entries.data(), segment.entries.capacity() * sizeof(ScanListEntry));
  return segment;
}

bool ScanList::add(Frn frn, const ScanRecord& record) {
  ScanListEntry fields;
  fields.frn = frn;
  fields.parent_frn = record.parent_frn;
  fields.size = record.size;
  fields.alloc_size = record.alloc_size;
  fields.mtime_ms = record.mtime_ms;
  fields.inode = record.inode;
  fields.is_dir = record.is_dir ? 1 : 0;
  fields.unreadable = record.unreadable ? 1 : 0;
  // The name's offset and length are still 0 in `fields`; add_with sets them from what is appended
  // here.
  return add_with(fields, [&](std::string& names) { names.append(record.name); });
}

void ScanList::splice(ScanList&& other) {
  if (other.segments_.empty()) return;
  if (segments_.empty()) {
    segments_ = std::move(other.segments_);
  } else {
    // Name offsets count from their own segment's block, so moved entries need no adjusting.
    segments_.insert(segments_.end(), std::make_move_iterator(other.segments_.begin()),
                     std::make_move_iterator(other.segments_.end()));
  }
  size_ += other.size_;
  other.clear();
}

void ScanList::mark_unreadable(const std::unordered_set<Frn>& frns) {
  if (frns.empty()) return;
  for (ScanSegment& segment : segments_) {
    for (ScanListEntry& e : segment.entries) {
      if (frns.count(e.frn)) e.unreadable = 1;
    }
  }
}

void ScanList::set_inodes(const std::vector<std::pair<Frn, uint64_t>>& inodes) {
  if (inodes.empty()) return;
  std::unordered_map<Frn, uint64_t> by_frn(inodes.begin(), inodes.end());
  for (ScanSegment& segment : segments_) {
    for (ScanListEntry& e : segment.entries) {
      if (auto found = by_frn.find(e.frn); found != by_frn.end()) e.inode = found->second;
    }
  }
}

void ScanList::clear() {
  // The swap also frees the segment array itself, whose capacity a plain clear() would keep.
  std::vector<ScanSegment>().swap(segments_);
  size_ = 0;
  root_alloc_size = 0;
}

ScanMap to_scan_map(ScanList&& list) {
  ScanMap map;
  map.reserve(list.size());
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      // The name is copied because its view points into the segment freed below.
      map.insert_or_assign(e.frn, ScanRecord{e.parent_frn, std::string(segment.name(e)), e.is_dir != 0, e.size,
                                             e.alloc_size, e.mtime_ms, e.inode, /*extra_link=*/false,
                                             e.unreadable != 0});
    }
  }
  list.clear();
  return map;
}

}  // namespace vorlisk
