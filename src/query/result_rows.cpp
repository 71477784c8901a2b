// Re-sorting computes one key per hit (the hit's position is the tie-break, so a
// sort keeps the prior order of equal keys and two sorts in a row compose), sorts
// the (key, position) pairs and permutes the hit list in place. A descending sort
// is the exact reverse of the ascending one.
#include "query/result_rows.h"

#include <algorithm>

#include "json/json_writer.h"
#include "query/query_eval.h"
#include "common/saturating.h"

namespace vorlisk {

ResultRow make_result_row(const VolumeIndex& volume, uint32_t record, bool use_alloc) {
  const IndexRecord& r = volume.records[record];
  return ResultRow{record_path(volume, r.frn), static_cast<bool>(r.is_dir), entry_size_value(volume, record, use_alloc),
                   r.mtime_ms};
}

std::string write_result_rows_json(std::vector<ResultRow>&& rows) {
  std::string out;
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
  rows.clear();
  return out;
}

std::string_view sort_key_text(SortKey key) {
  switch (key) {
    case SortKey::Size: return "size";
    case SortKey::Mtime: return "mtime";
    case SortKey::Path: return "path";
    case SortKey::Name: break;
  }
  return "name";
}

SortKey sort_hits(const VolumeMap& volumes, std::vector<Hit>& hits, std::string_view key_text, bool desc,
                  bool use_alloc) {
  SortKey key = SortKey::Name;
  if (key_text == "mtime") key = SortKey::Mtime;
  else if (key_text == "size") key = SortKey::Size;
  else if (key_text == "path" && hits.size() <= PATH_SORT_MAX_HITS) key = SortKey::Path;
  order_hits(volumes, hits, key, use_alloc, /*descending=*/false);
  if (desc) std::reverse(hits.begin(), hits.end());
  return key;
}

std::vector<ResultRow> rows_of_hits(const VolumeMap& volumes, const std::vector<Hit>& hits, uint64_t offset,
                                    uint64_t count, bool use_alloc) {
  const uint64_t n = std::min(count, FETCH_MAX_ROWS);
  std::vector<ResultRow> rows;
  if (offset >= hits.size()) return rows;
  const uint64_t end = std::min<uint64_t>(hits.size(), sat_add_u64(offset, n));
  rows.reserve(end - offset);
  for (uint64_t k = offset; k < end; ++k) {
    const VolumeIndex* v = nullptr;
    if (hit_record(volumes, hits[k], &v)) rows.push_back(make_result_row(*v, hits[k].record, use_alloc));
  }
  return rows;
}

}  // namespace vorlisk
