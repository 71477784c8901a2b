// Fast forward substring search over the lower-cased name block. The block is
// hundreds of megabytes for a large drive and every keystroke scans it, so the
// search filters 32 (or 16) positions at a time on the needle's first and last
// byte and verifies only the positions where both agree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlisk {

// The position of the first occurrence of `needle` in `haystack` at or after
// `from`, or std::string_view::npos. An empty needle is found at `from` (when
// `from` <= size).
size_t find_substring(std::string_view haystack, std::string_view needle, size_t from = 0);

// Whether `needle` occurs inside block[begin, end) (begin <= end <= block.size()).
// Bytes of `block` past `end` may be read but never count, so that a short name
// inside the name block is tested with one vector compare, not a byte loop.
bool occurs_within(std::string_view block, size_t begin, size_t end, std::string_view needle);

// The record whose name holds byte `pos` of a name block laid out by `offsets`
// (ascending starts): the last record of [from, last) that starts at or before
// `pos`, or `from` when none does. It gallops forward from `from`, so a scan
// that meets its occurrences in ascending order pays a few steps for each.
// Inline: the needle scan calls it once per occurrence.
inline uint32_t owner_of_position(const std::vector<uint32_t>& offsets, uint32_t from, uint32_t last, size_t pos) {
  uint32_t low = from, step = 1;
  while (low + step < last && offsets[low + step] <= pos) {
    low += step;
    step *= 2;
  }
  const uint32_t high = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{low} + step, last));
  const auto it = std::upper_bound(offsets.begin() + low, offsets.begin() + high, pos);
  return it == offsets.begin() + from ? from : static_cast<uint32_t>(it - offsets.begin() - 1);
}

// Calls visit(i), ascending, once for each record i of [first, last) (last at
// most offsets.size()) whose name in `block` holds `term`, until visit answers
// false. Each occurrence is given to the record that owns its first byte, and
// the scan then jumps to the next record's name, as a second occurrence in the
// same name could add nothing. `term` must hold no 0 byte: the names are
// separated by one, so such a term could match across two names.
template <class Visit>
void for_each_name_holding(std::string_view block, const std::vector<uint32_t>& offsets, uint32_t first,
                           uint32_t last, std::string_view term, Visit&& visit) {
  if (first >= last) return;
  const size_t slice_end = last < offsets.size() ? std::min<size_t>(offsets[last], block.size()) : block.size();
  const std::string_view slice = block.substr(0, slice_end);
  size_t pos = std::min<size_t>(offsets[first], slice_end);
  uint32_t owner_from = first;
  while ((pos = find_substring(slice, term, pos)) != std::string_view::npos) {
    const uint32_t owner = owner_of_position(offsets, owner_from, last, pos);
    if (!visit(owner)) return;
    owner_from = owner + 1;
    if (owner_from >= last) return;
    pos = std::max<size_t>(pos + 1, offsets[owner_from]);
  }
}

}  // namespace vorlisk
