/*
 * Feeds entries through make_scan into the real build, and finds records again through by_frn.
 */
#include "index/support/index_fixture.h"

#include <gtest/gtest.h>

namespace vorlisk::testing {

ScanMap make_scan(const std::vector<Entry>& entries) {
  ScanMap scan;
  for (const Entry& e : entries) {
    // Assignment by key: of two entries with the same frn, the later one wins.
    scan[e.frn] = ScanRecord{e.parent, e.name, e.is_dir, e.size, e.size, 1000};
  }
  return scan;
}

VolumeIndex make_index(std::string root, const std::vector<Entry>& entries) {
  return build_volume_index(std::move(root), make_scan(entries), std::chrono::steady_clock::now(),
                            METHOD_MFT);
}

uint32_t record_of(const VolumeIndex& index, Frn frn) {
  const uint32_t* i = index.by_frn.find(frn);
  EXPECT_NE(i, nullptr) << "no live record for frn " << frn;
  // EXPECT_NE records the failure without returning, so a miss must not dereference null.
  return i ? *i : 0;
}

}  // namespace vorlisk::testing
