/*
 * Turns short lists of test records into a built volume index, and finds a live record's position
 * by its frn.
 */
#include "views/support/view_fixture.h"

#include <gtest/gtest.h>

namespace vorlisk::testing {

VolumeIndex build_index(std::string root, const std::vector<Rec>& recs) {
  ScanMap scan;
  for (const Rec& r : recs) {
    // A size of UINT64_MAX means none was given, so the allocated size is used.
    scan[r.frn] = ScanRecord{r.parent, r.name, r.is_dir, r.size == UINT64_MAX ? r.alloc : r.size, r.alloc,
                             r.mtime_ms};
  }
  return build_volume_index(std::move(root), std::move(scan), std::chrono::steady_clock::now(), METHOD_MFT);
}

uint32_t rec_of(const VolumeIndex& index, Frn frn) {
  const uint32_t* i = index.by_frn.find(frn);
  EXPECT_NE(i, nullptr) << "no live record for frn " << frn;
  return i ? *i : 0;
}

}  // namespace vorlisk::testing
