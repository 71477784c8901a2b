// Small hand-written indexes for the index tests: a list of entries becomes a
// scan map and goes through the real build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk::testing {

struct Entry {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;  // logical and allocated size alike
};

inline Entry dir(Frn frn, Frn parent, std::string name) {
  return Entry{frn, parent, std::move(name), true, 0};
}
inline Entry file(Frn frn, Frn parent, std::string name, uint64_t size = 0) {
  return Entry{frn, parent, std::move(name), false, size};
}

ScanMap make_scan(const std::vector<Entry>& entries);
// Builds with the method "MFT" and the exclude list that is installed.
VolumeIndex make_index(std::string root, const std::vector<Entry>& entries);

// Index of the live record with that Frn (fails the test when there is none).
uint32_t record_of(const VolumeIndex& index, Frn frn);

}  // namespace vorlisk::testing
