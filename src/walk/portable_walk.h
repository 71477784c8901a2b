// The portable folder walk of the console benchmark: the folder walk's state,
// numbering, queue discipline and termination rule (walk/walk_state.h) with a
// worker that lists through the platform's portable lister (the standard
// library's directory iterator, platform/portable_listing.h), to compare a
// portable listing with the tuned one.
//
// Where it differs from the tuned walk: every folder that cannot be opened is
// counted as skipped (not only refusals); a symbolic link is a non-folder entry
// with its own size and time (never those of its target) and is never entered;
// an entry whose type cannot be read is passed over; times before 1970 become
// 0; the progress counter is set to the number of entries found, not added to.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "index/volume_index.h"
#include "platform/platform.h"
#include "walk/folder_walk.h"
#include "walk/walk_state.h"

namespace vorlisk {

// The body of one portable worker, listing through `platform.portable_folders()`
// in the platform's background mode; `counter` receives the size of `found`
// after each insert (stored while the found lock is held).
void portable_walk_worker(WalkState& state, std::atomic<uint64_t>& counter, const Platform& platform);

// min(logical processors, 16) workers, or 4 when the count cannot be read (0).
unsigned portable_worker_count(unsigned logical_processors);

// The benchmark's set-up: checks the root, runs the workers, writes the
// skipped-folders line into the platform's lines and builds the index labelled
// "WALK", timed by `clock`. Errors:
// "cannot access {} ({})" (the system's text), "{} is not a directory",
// "walk of {} found nothing (empty or access denied)".
Result<VolumeIndex> portable_walk_index(std::string_view root, std::atomic<uint64_t>& counter,
                                        const Platform& platform, const Clock& clock);

}  // namespace vorlisk
