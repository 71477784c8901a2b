// Live changes to a volume index: a batch of journal changes patches the index in
// place. Records are never removed: a deleted entry becomes a tombstone, and a
// created, renamed or moved entry becomes a new record appended at the end (its
// old record, if any, a tombstone). `files`, `dirs`, `total_bytes` and the folder
// totals are kept current on the way; no sum wraps and no counter or total goes
// below 0 (decrements stop at 0, sums saturate).
//
// A further name of a hard-linked file (extra_link) counts no bytes: a change of
// its size moves no total, its removal takes none, and a rename keeps it a
// further name. A change carries no file number, so a name that a live change
// adds is counted as a file of its own until the next scan.
//
// Nothing here takes a lock: the live monitor calls it under the volumes lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/journal_change.h"
#include "index/volume_index.h"

namespace vorlisk {

// Receives one line per applied change, in order: "- {path}" for a Delete (the
// path before the change), "~ {path} ({size} bytes)" for a Modified, "+ {path}"
// for an Upsert (the path after the change).
using ChangeReport = std::function<void(std::string line)>;

// Applies `changes` in order and returns how many were applied, which equals the
// number of lines reported. A change that names no live record (Delete,
// Modified) or repeats the current state (Upsert, Modified) is skipped without
// a line; when any change was applied the index's generation is renewed. An
// Upsert that the index cannot take (past its 32-bit limits) leaves
// the old record as it was and is skipped too. `usn_cursor` is not touched. The
// exclude list for the marks of new records is read through `excludes` (none:
// an empty list), at most once per batch and only when a record is added.
uint64_t apply_journal_changes(VolumeIndex& index, std::span<const JournalChange> changes,
                               const ChangeReport& report, const ExcludeReader& excludes = {});

// Appends one record with its marks (the insertion rule against `excludes`), its
// two name forms, its by_frn entry and its own parent_index entry; counters,
// folder totals and the parent_index entries of the records below `frn`
// (relink_children) are the caller's. Returns the record index, or NO_RECORD
// (nothing changed) when the index is full.
uint32_t append_record(VolumeIndex& index, Frn frn, Frn parent_frn, std::string_view name,
                       bool is_dir, uint64_t size, uint64_t alloc_size, int64_t mtime_ms,
                       const std::vector<std::string>& excludes);

// Brings parent_index up to date after by_frn entries changed: `old_records`
// holds the record that each changed Frn named before the change, `fresh_frns`
// the changed Frns that named none. One pass over parent_index; a record whose
// parent's number was not changed keeps its entry.
void relink_children(VolumeIndex& index, std::span<const uint32_t> old_records, std::span<const Frn> fresh_frns);

// Adds `delta` to the total of folder `frn` and of every further ancestor, once
// each (stopping at the root 5, where the chain breaks, or where a cycle of
// parent links comes back to a folder already counted), creating
// absent entries; each total stays within 0 and the largest u64.
void add_dir_bytes(VolumeIndex& index, Frn frn, int64_t delta);

}  // namespace vorlisk
