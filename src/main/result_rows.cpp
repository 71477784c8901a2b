// Re-sorting computes one key per hit (the hit's position is the tie-break, so a
// sort keeps the prior order of equal keys and two sorts in a row compose), sorts
// the (key, position) pairs and permutes the hit list in place. A descending sort
// is the exact reverse of the ascending one.
#include "main/result_rows.h"

#include <algorithm>
#include <chrono>

#include "json/json_writer.h"
#include "query/query_eval.h"
#include "query/saturating.h"

namespace vorlisk {

// `record` must be a valid index into volume.records; it is not checked here. The path is built
// from the record's frn, and use_alloc is passed on to choose which size is shown.
ResultRow make_result_row(const VolumeIndex& volume, uint32_t record, bool use_alloc) {
  const IndexRecord& r = volume.records[record];
  return ResultRow{record_path(volume, r.frn), static_cast<bool>(r.is_dir), entry_size_value(volume, record, use_alloc),
                   r.mtime_ms};
}

std::string write_result_rows_json(std::vector<ResultRow>&& rows) {
  std::string out;
  // The estimate only saves reallocations: 2 bytes for the brackets, then each path plus 64 for
  // the other fields. A row with a 36-byte path counts as 100. Escaped characters may need more,
  // and the string then simply grows.
  size_t estimate = 2;
  for (const ResultRow& row : rows) estimate += row.path.size() + 64;
  out.reserve(estimate);
  JsonArrayWriter list(out);
  for (const ResultRow& row : rows) {
    list.next();
    JsonObjectWriter obj(out);
    write_string_field(obj, "path", row.path);
    write_bool_field(obj, "is_dir", row.is_dir);
    write_u64_field(obj, "size", row.size);
    write_mtime_ms_field(obj, row.mtime_ms);
    end_json_object(obj);
  }
  list.end();
  // Taking an rvalue reference moves nothing by itself, so the rows would otherwise stay in the
  // caller's vector.
  rows.clear();
  return out;
}

// These are the spellings that sort_results accepts, so the page can compare the applied key with
// the one it asked for. Name leaves the switch and shares the final return.
std::string_view sort_key_text(SortKey key) {
  switch (key) {
    case SortKey::Size: return "size";
    case SortKey::Mtime: return "mtime";
    case SortKey::Path: return "path";
    case SortKey::Name: break;
  }
  return "name";
}

SortOutcome sort_results(AppState& state, std::string_view key_text, bool desc, bool use_alloc) {
  const auto start = std::chrono::steady_clock::now();
  SortOutcome outcome;
  {
    // The volumes are locked before the results, in the same order as in fetch_results; taking
    // them the other way round in one place could deadlock. Both stay locked to the end, because
    // the hits refer to records inside the volumes while their keys are read.
    auto volumes = state.volumes.lock();
    auto results = state.results.lock();
    std::vector<Hit>& hits = results->hits;
    // Name is also the fallback: an unrecognised key and a path sort of more than
    // PATH_SORT_MAX_HITS hits both end up here without an error.
    SortKey key = SortKey::Name;
    if (key_text == "mtime") key = SortKey::Mtime;
    else if (key_text == "size") key = SortKey::Size;
    else if (key_text == "path" && hits.size() <= PATH_SORT_MAX_HITS) key = SortKey::Path;
    // Set before the size check, so the caller learns the key in effect even when there are too
    // few hits to sort.
    outcome.applied = key;
    if (hits.size() >= 2) {
      if (key == SortKey::Mtime || key == SortKey::Size) {
        // Both fit one signed/unsigned 64-bit key; keep them apart for the comparison.
        if (key == SortKey::Mtime) {
          std::vector<int64_t> keys;
          keys.reserve(hits.size());
          // Every hit must add exactly one key, since keys and hits are matched by position. A hit
          // whose record can't be found counts as 0 rather than being left out.
          for (const Hit& h : hits) {
            const IndexRecord* r = hit_record(*volumes, h);
            keys.push_back(r ? r->mtime_ms : 0);
          }
          order_hits_by_keys(hits, std::move(keys), /*descending=*/false);
        } else {
          std::vector<uint64_t> keys;
          keys.reserve(hits.size());
          for (const Hit& h : hits) {
            const VolumeIndex* v = nullptr;
            // hit_record fills in the volume that the size is read from. A hit without a record
            // gets 0 and so sorts among the empty files.
            keys.push_back(hit_record(*volumes, h, &v) ? entry_size_value(*v, h.record, use_alloc) : 0);
          }
          order_hits_by_keys(hits, std::move(keys), /*descending=*/false);
        }
      } else {
        std::vector<std::string> keys;
        keys.reserve(hits.size());
        for (const Hit& h : hits) {
          const VolumeIndex* v = nullptr;
          const IndexRecord* r = hit_record(*volumes, h, &v);
          // A hit without a record gets an empty key, which puts it first in ascending order.
          if (!r) keys.emplace_back();
          else if (key == SortKey::Path) keys.push_back(lower_record_path(*v, r->frn));
          else keys.emplace_back(v->lower_name(h.record));  // the name block holds the lower-cased name
        }
        order_hits_by_keys(hits, std::move(keys), /*descending=*/false);
      }
      // Reversing the whole list also reverses equal keys. With sizes A=1, B=1, C=5 the ascending
      // order is A B C, and the descending one is C B A, not C A B.
      if (desc) std::reverse(hits.begin(), hits.end());
    }
    // The clock started before the locks were requested, so time spent waiting for them is
    // included.
    outcome.elapsed_ms =
        std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return outcome;
}

std::vector<ResultRow> fetch_results(AppState& state, uint64_t offset, uint64_t count, bool use_alloc) {
  // The page's count is capped at FETCH_MAX_ROWS, so larger results have to be fetched in several
  // calls.
  const uint64_t n = std::min(count, FETCH_MAX_ROWS);
  std::vector<ResultRow> rows;
  auto volumes = state.volumes.lock();
  auto results = state.results.lock();
  const std::vector<Hit>& hits = results->hits;
  // An offset at or past the end gives an empty list, not an error; it also guarantees that end -
  // offset below cannot go negative.
  if (offset >= hits.size()) return rows;
  // The sum saturates instead of wrapping, then is cut to the list. With 250 hits, offset 240 and
  // n 20, the end is 250 and ten hits are read.
  const uint64_t end = std::min<uint64_t>(hits.size(), sat_add_u64(offset, n));
  rows.reserve(end - offset);
  for (uint64_t k = offset; k < end; ++k) {
    const VolumeIndex* v = nullptr;
    // Hits whose record can't be found are skipped, so fewer rows than requested may come back and
    // a row's position does not always equal its hit's offset.
    if (hit_record(*volumes, hits[k], &v)) rows.push_back(make_result_row(*v, hits[k].record, use_alloc));
  }
  return rows;
}

// Arguments are read one by one and the first bad one ends the call, before any lock is taken or
// hit is moved. The reply holds the key really applied, not the one requested.
Result<std::string> cmd_sort_results(AppState& state, const CommandArgs& args) {
  ArgReader reader("sort_results", args);
  auto key = reader.text("key");
  if (!key) return std::move(key).take_error();
  auto desc = reader.boolean("desc");
  if (!desc) return std::move(desc).take_error();
  auto use_alloc = reader.boolean("useAlloc");
  if (!use_alloc) return std::move(use_alloc).take_error();
  SortOutcome outcome = sort_results(state, *key, *desc, *use_alloc);
  std::string out;
  JsonObjectWriter obj(out);
  write_string_field(obj, "applied", sort_key_text(outcome.applied));
  write_f64_field(obj, "elapsed_ms", outcome.elapsed_ms);
  end_json_object(obj);
  return out;
}

Result<std::string> cmd_fetch_results(AppState& state, const CommandArgs& args) {
  ArgReader reader("fetch_results", args);
  auto offset = reader.u64("offset");
  if (!offset) return std::move(offset).take_error();
  auto count = reader.u64("count");
  if (!count) return std::move(count).take_error();
  auto use_alloc = reader.boolean("useAlloc");
  if (!use_alloc) return std::move(use_alloc).take_error();
  // fetch_results has released both locks by the time it returns, so writing the JSON does not
  // hold up searches or scans.
  return write_result_rows_json(fetch_results(state, *offset, *count, *use_alloc));
}

}  // namespace vorlisk
