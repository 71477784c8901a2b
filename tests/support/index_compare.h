// Comparing an index with a fresh scan of the same tree, entry by entry: every
// live record by its full path (names as bytes), with its folder flag, sizes,
// time and unreadable mark, and every folder's total; the counters too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk::testing {

struct IndexedEntry {
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  bool unreadable = false;
  uint64_t folder_total = 0;  // a folder's total of the bytes below it

  bool operator==(const IndexedEntry&) const = default;
};

// Every live record of `index` by its full path.
std::map<std::string, IndexedEntry> indexed_entries(const VolumeIndex& index);

// The differences between `actual` and `expected` (a fresh scan), one line
// each ("missing /x", "extra /y", "differs /z: …", "files 3 != 4"), at most
// `limit` lines; empty when they hold the same.
std::vector<std::string> index_differences(const VolumeIndex& actual, const VolumeIndex& expected, size_t limit = 20);

// A fresh walk of `root` built into an index, as a folder scan builds it.
VolumeIndex fresh_walk_index(const std::string& root);

}  // namespace vorlisk::testing
