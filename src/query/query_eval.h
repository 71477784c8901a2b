// Evaluation of a ParsedQuery against one VolumeIndex: one substring scan of the
// lower-cased name block for the needle (the longest term, or the longest literal
// run of a wildcard pattern, the first of equally long ones), then the filters in their fixed order on the
// candidates (marks, kind, size, time, extensions, remaining terms, wildcards,
// OR groups, and last the full path); a filter of the table (query_filters.h)
// without a tuned test here is decided by its row's plain test.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/volume_index.h"
#include "query/query_parser.h"

namespace vorlisk {

// How one evaluation runs. The records may be evaluated in contiguous ranges on
// several threads; the output is the same. `max_workers` 0 splits only large
// indexes, over as many threads as the process may run on (at most 8); any other
// value splits any index into up to that many ranges (1: the caller's thread
// alone). `max_hits` stops the evaluation once that many matches are appended:
// they are the first ones in record order, as a full evaluation would give them;
// such an evaluation runs serially over the first records and starts the
// workers only for what the hits so far do not promise to fill soon.
struct EvalOptions {
  unsigned max_workers = 0;
  size_t max_hits = SIZE_MAX;
  // A page's evaluation that a newer one makes needless: when `newest` is set
  // and holds more than `mine`, the evaluation stops at its next range or
  // batch and `out` holds an unspecified part of the hits (superseded() tells
  // the caller, who drops them).
  const std::atomic<uint64_t>* newest = nullptr;
  uint64_t mine = 0;

  bool superseded() const { return newest && newest->load(std::memory_order_relaxed) > mine; }
};

// Appends to `out` the indexes of the records of `volume` that match `query`, in
// ascending order, each once; `out` is never cleared. The volume must stay
// unchanged for the call (the caller holds the volumes lock) and be consistent
// (one offset per record, every name followed by one 0 byte).
void run_query_on_volume(const VolumeIndex& volume, const ParsedQuery& query, std::vector<uint32_t>& out,
                         const EvalOptions& options = {});

// The size that size filters and size orders compare: a file's alloc_size when
// `use_alloc`, else its size; a folder's aggregated total (0 without one) either
// way. `index` must be below the record count.
uint64_t entry_size_value(const VolumeIndex& volume, uint32_t index, bool use_alloc);

// to_lower_full(record_path(volume, frn)), built from the lower-cased name block
// instead of lower-casing the joined path (the same text: the separators keep
// every lower-casing context inside its component). Appends to `out`.
void append_lower_record_path(const VolumeIndex& volume, Frn frn, std::string& out);
std::string lower_record_path(const VolumeIndex& volume, Frn frn);

// The needle that the name-block scan looks for, or nothing (then every live
// record is a candidate).
std::optional<std::string_view> choose_needle(const ParsedQuery& query);

// Whole-string match of `pattern` against `text`: '?' one byte, '*' any run.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace vorlisk
