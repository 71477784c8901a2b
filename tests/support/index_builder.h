// Small hand-written indexes for the tests of every area: a list of entries
// becomes a scan map and goes through the real index build; marks and
// tombstones are set afterwards by Frn.
//
// An entry written as a braced list ({frn, parent, name, is_dir}) has 10 bytes
// (16 allocated) and was changed at 1000 ms (a folder's own size never enters
// the totals); `file` and `dir` spell every value out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk::testing {

struct Entry {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 10;
  uint64_t alloc_size = 16;
  int64_t mtime_ms = 1000;
};

inline Entry dir(Frn frn, Frn parent, std::string name, int64_t mtime_ms = 1) {
  return Entry{frn, parent, std::move(name), true, 0, 0, mtime_ms};
}
// A file; its allocated size is its logical size unless given.
inline Entry file(Frn frn, Frn parent, std::string name, uint64_t size = 0,
                  std::optional<uint64_t> alloc_size = std::nullopt, int64_t mtime_ms = 1) {
  return Entry{frn, parent, std::move(name), false, size, alloc_size.value_or(size), mtime_ms};
}

ScanMap make_scan(const std::vector<Entry>& entries);
// Builds through build_volume_index, marked from the list `excludes` reads.
VolumeIndex make_index(std::string root, const std::vector<Entry>& entries,
                       std::string_view method = METHOD_WALK, const ExcludeReader& excludes = {});
// An index of `root` holding one file "a.txt".
VolumeIndex make_index(std::string root);

// Index of the live record with that Frn (fails the test when there is none).
uint32_t record_of(const VolumeIndex& index, Frn frn);
IndexRecord& record_by_frn(VolumeIndex& index, Frn frn);

// The names (as spelled) of the given record indexes, in order.
std::vector<std::string> names_of(const VolumeIndex& index, const std::vector<uint32_t>& records);

}  // namespace vorlisk::testing
