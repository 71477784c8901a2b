// `top_files`: the largest files of one indexed location by allocated size, at
// most 1,000, as the rows of a result list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/result_rows.h"
#include "views/space_view.h"

namespace vorlisk {

inline constexpr uint64_t TOP_FILES_MAX = 1000;

// Live files of more than 0 allocated bytes below the folder `folder` (5: the
// whole location), largest first (equal sizes in no defined order),
// min(count, 1000) of them, as result rows whose size is the allocated size. A
// further name of a file counted under another name (extra_link) is not one
// of them. A folder that the index does not hold has no files. Error: "volume
// not scanned".
Result<std::vector<ResultRow>> top_files(Guarded<VolumeMap>& volumes, uint32_t vol, uint64_t count,
                                         Frn folder = ROOT_FRN);

// The largest min(count, 1000) candidates of one index (below `folder`) as
// (alloc_size, frn), largest first. One parallel pass over the records keeps
// the best of each share.
std::vector<std::pair<uint64_t, Frn>> largest_files(const VolumeIndex& index, uint64_t count,
                                                    Frn folder = ROOT_FRN);

}  // namespace vorlisk
