// Small hand-written indexes for the duplicate and audit tests: entries go
// through the real index build; marks and tombstones are set afterwards by Frn.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk::content_testing {

struct Entry {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime_ms = 1000;
};

inline Entry dir(Frn frn, Frn parent, std::string name) { return Entry{frn, parent, std::move(name), true, 0}; }
inline Entry file(Frn frn, Frn parent, std::string name, uint64_t size, int64_t mtime_ms = 1000) {
  return Entry{frn, parent, std::move(name), false, size, mtime_ms};
}

inline VolumeIndex make_index(std::string root, const std::vector<Entry>& entries) {
  ScanMap scan;
  for (const Entry& e : entries) scan[e.frn] = ScanRecord{e.parent, e.name, e.is_dir, e.size, e.size, e.mtime_ms};
  return build_volume_index(std::move(root), std::move(scan), std::chrono::steady_clock::now(), METHOD_MFT);
}

inline IndexRecord& record_by_frn(VolumeIndex& index, Frn frn) { return index.records.at(*index.by_frn.find(frn)); }

}  // namespace vorlisk::content_testing
