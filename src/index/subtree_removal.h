// Deleting records from a volume index in place, for the live changes and the
// deletions of the views alike: a removed record becomes a tombstone and leaves
// by_frn, and `files`, `dirs`, `total_bytes` and the folder totals are moved by
// what it held, as the journal's changes move them (no sum wraps, no counter or
// total goes below 0). Nothing is recounted: the cost follows what is removed.
// Takes no lock: callers hold the volumes lock.
#pragma once

#include <cstdint>
#include <span>

#include "index/volume_index.h"

namespace vorlisk {

// What a removal does with the live records below a removed folder.
enum class Descendants : uint8_t {
  Removed,  // the whole subtree goes (a deletion to the trash)
  Kept,     // they stay, orphaned (the journal names every deleted entry itself)
};

// Marks deleted the live record of each Frn of `tops` (numbers without a live
// record, the root 5 included, are passed over; a number given twice counts
// once) and, with Descendants::Removed, every live record below them by parent
// links. Each removed file takes its allocated bytes off the totals of its
// folder and of every further ancestor, as a build credits them; a removed folder takes what its total still holds off its ancestors and
// loses its own total. So removing whole subtrees leaves the counters and totals
// that a build from the remaining records gives. Renews `generation` once when
// a record was removed. Answers the number of records removed. The descent
// orders the live records by parent once, only when a removed folder still has a
// live record below it.
uint64_t remove_subtrees(VolumeIndex& index, std::span<const Frn> tops, Descendants below = Descendants::Removed);

// Makes the live record `r` of `index` a tombstone and takes its file or folder
// off the counters and its bytes off its ancestors' totals; a folder keeps its
// own total entry when `keep_folder_total` (a record replaced by a new one of
// the same number carries it on). by_frn and the generation are the caller's.
void retire_record(VolumeIndex& index, IndexRecord& r, bool keep_folder_total);

}  // namespace vorlisk
