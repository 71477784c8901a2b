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

// A search for several texts in one pass over a block: where a query needs to
// know which names hold each of a few texts, one pass reads the block once
// instead of once per text. Each block of positions is compared with every
// text's first and last byte before any text is verified.
class MultiTermFinder {
 public:
  static constexpr size_t MAX_TERMS = 8;
  // At most MAX_TERMS texts, none empty (`usable` says whether they are).
  explicit MultiTermFinder(std::vector<std::string_view> terms);
  static bool usable(const std::vector<std::string_view>& terms);
  // The first position at or after `from` where one of the texts starts, with
  // `found` set to the texts (bit k for text k) that start there; npos when
  // none does. Calls must come with ascending `from` over the same haystack.
  size_t find(std::string_view haystack, size_t from, uint32_t& found);

 private:
  std::vector<std::string_view> terms_;
  static constexpr size_t NOT_SEARCHED = std::string_view::npos - 1;
  std::vector<size_t> next_;  // where the portable search last found each text
  size_t longest_ = 0;
};

// Calls visit(i, found), ascending, once for each record i of [first, last)
// whose name holds one of `terms` or more (see MultiTermFinder), with bit k of
// `found` set when it holds terms[k], until visit answers false. The terms
// must hold no 0 byte (see for_each_name_holding).
template <class Visit>
void for_each_name_holding_any(std::string_view block, const std::vector<uint32_t>& offsets, uint32_t first,
                               uint32_t last, const std::vector<std::string_view>& terms, Visit&& visit) {
  if (first >= last) return;
  const size_t slice_end = last < offsets.size() ? std::min<size_t>(offsets[last], block.size()) : block.size();
  const std::string_view slice = block.substr(0, slice_end);
  MultiTermFinder finder(terms);
  size_t pos = std::min<size_t>(offsets[first], slice_end);
  uint32_t owner_from = first, pending = 0, pending_found = 0;
  uint32_t found = 0;
  while ((pos = finder.find(slice, pos, found)) != std::string_view::npos) {
    const uint32_t owner = owner_of_position(offsets, owner_from, last, pos);
    if (pending_found != 0 && owner != pending) {
      if (!visit(pending, pending_found)) return;
      pending_found = 0;
    }
    pending = owner;
    pending_found |= found;
    owner_from = owner;
    ++pos;
  }
  if (pending_found != 0) visit(pending, pending_found);
}

}  // namespace vorlisk
