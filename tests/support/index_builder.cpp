/*
 * Turns literal entry lists into indexes made by build_volume_index, so tests run on really built
 * data; lookups then go from an Frn through by_frn to a position in records.
 */
#include "support/index_builder.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorlisk::testing {

ScanMap make_scan(const std::vector<Entry>& entries) {
  ScanMap scan;
  for (const Entry& e : entries) {
    // A later entry with the same frn replaces the earlier one, so the last in the list wins.
    scan[e.frn] = ScanRecord{e.parent, e.name, e.is_dir, e.size, e.alloc_size, e.mtime_ms};
  }
  return scan;
}

VolumeIndex make_index(std::string root, const std::vector<Entry>& entries, std::string_view method,
                       const ExcludeReader& excludes) {
  return build_volume_index(std::move(root), make_scan(entries), Stopwatch(*real_clock()), method,
                            excludes);
}

VolumeIndex make_index(std::string root) { return make_index(std::move(root), {{100, ROOT_FRN, "a.txt"}}); }

uint32_t record_of(const VolumeIndex& index, Frn frn) {
  const uint32_t* i = index.by_frn.find(frn);
  EXPECT_NE(i, nullptr) << "no live record for frn " << frn;
  // EXPECT_NE records the failure but lets the test go on, so a null pointer must still not be
  // dereferenced.
  return i ? *i : 0;
}

IndexRecord& record_by_frn(VolumeIndex& index, Frn frn) { return index.records.at(*index.by_frn.find(frn)); }

std::vector<std::string> names_of(const VolumeIndex& index, const std::vector<uint32_t>& records) {
  std::vector<std::string> out;
  for (uint32_t i : records) out.emplace_back(index.name(i));
  return out;
}

}  // namespace vorlisk::testing
