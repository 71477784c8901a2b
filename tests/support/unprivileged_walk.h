// A folder walk as an ordinary account: the suite runs as root, which no
// permission bit stops, so a test of what a refused folder does walks in a
// forked child that has dropped to the unused account 65534 (no account is
// made). The child hands the index back as its cache file holds it, so what
// comes back has been saved and loaded too.
#pragma once

#include <string>

#include "common/result.h"
#include "index/volume_index.h"

namespace vorlisk::testing {

inline constexpr uint32_t UNUSED_ID = 65534;

// Makes `path` and every folder above it that the test made passable (mode
// 0755) for the unused account; the caller's temporary folder is private.
void open_for_others(const std::string& path);

// Walks `root` as the unused account and answers the index loaded from the
// cache bytes that the walk's index encodes to; an error text when the test
// cannot drop privileges (not root) or the walk fails.
Result<VolumeIndex> walk_as_unprivileged(const std::string& root);

}  // namespace vorlisk::testing
