// A generator of realistic scanner output for benchmarks: N records of a drive
// as a $MFT read would deliver them, the same for the same seed on every run.
//
// About one record in nine is a folder. Folders form a random tree below the
// usual top-level folders of a Windows drive (Windows, Program Files, Users,
// ...), a few of them node_modules or AppData, with the depth of a real
// drive (mostly 4 to 14 levels); files spread over the folders with some large
// folders (photo and cache folders). Names mix lengths, cases, repeated names
// (index.js, README.md), camera and hash names, some long ones and about 4 %
// with non-ASCII letters. Sizes are spread logarithmically from 0 bytes to some
// GB; files of up to 700 bytes sit in their record and allocate 0 bytes, others
// allocate whole 4 KiB clusters. Times lie between 2012 and 2026.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/volume_index.h"

namespace vorlisk::bench {

inline constexpr uint64_t DEFAULT_SEED = 0x5EED'2026;

// `count` records (never the root) keyed by Frn, numbered from 64 upward.
ScanMap generate_scan_records(size_t count, uint64_t seed = DEFAULT_SEED);

}  // namespace vorlisk::bench
