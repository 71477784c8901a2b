// The search command. Volumes are visited in root order, each evaluated whole, so
// the hits come grouped by volume and within one in record order; the default
// order (query/hit_order.h) keeps that order for ties.
#include "query/commands/search_command.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "json/json_writer.h"
#include "query/query_eval.h"
#include "query/result_rows.h"
#include "common/saturating.h"

namespace vorlisk {

std::string run_search(const QueryContext& state, const SearchArgs& args, const Clock& clock,
                       const std::function<void()>& before_store) {
  const Stopwatch stopwatch(clock);
  ParsedQuery query = parse_query(args.query, clock);
  query.include_system = args.include_system;
  query.use_alloc = args.use_alloc;

  std::vector<Hit> hits;
  std::vector<std::string> roots;
  uint64_t indexed = 0;
  uint64_t bytes = 0;
  bool sorted = false;
  uint64_t total = 0;
  std::vector<ResultRow> first_rows;
  // A numbered search announces itself before it waits for the volumes, so
  // that an older one evaluating under that lock stops at its next batch.
  EvalOptions options;
  if (args.seq != 0 && state.newest_search) {
    uint64_t seen = state.newest_search->load();
    while (seen < args.seq && !state.newest_search->compare_exchange_weak(seen, args.seq)) {
    }
    options.newest = state.newest_search;
    options.mine = args.seq;
  }
  auto superseded_reply = [] {
    std::string out;
    JsonObjectWriter obj(out);
    write_bool_field(obj, "superseded", true);
    end_json_object(obj);
    return out;
  };
  {
    auto volumes = state.volumes.lock();
    if (options.superseded()) return superseded_reply();
    std::unordered_set<VolumeId> scope;
    if (args.scope) scope.insert(args.scope->begin(), args.scope->end());
    std::vector<VolumeRef> refs = collect_volume_refs(*volumes);
    sort_volume_order(refs);
    const bool empty = is_empty_query(query);
    // Past this many hits the set keeps the evaluation's order, so its first
    // ones are the first rows; a search that finds no more ran whole.
    const size_t first_only_hits =
        args.first_only && args.first_rows > 0 && !default_order_is_keyed(query) ? PATH_ORDER_MAX_HITS + 1 : SIZE_MAX;
    std::vector<uint32_t> records;
    for (const VolumeRef& ref : refs) {
      if (hits.size() >= first_only_hits) break;
      if (!scope.empty() && !scope.contains(ref.id)) continue;
      indexed = sat_add_u64(indexed, sat_add_u64(ref.index->files, ref.index->dirs));
      roots.push_back(ref.index->root);
      if (empty) continue;
      records.clear();
      options.max_hits = first_only_hits == SIZE_MAX ? SIZE_MAX : first_only_hits - hits.size();
      run_query_on_volume(*ref.index, query, records, options);
      if (options.superseded()) return superseded_reply();
      // the bytes are summed here, from the volume at hand, rather than by
      // looking each hit's volume up again
      const RecordArray& volume_records = ref.index->records;
      hits.reserve(hits.size() + records.size());
      for (uint32_t r : records) {
        hits.push_back({ref.id, r});
        const IndexRecord& record = volume_records[r];
        if (!record.is_dir) bytes = sat_add_u64(bytes, query.use_alloc ? record.alloc_size : record.size);
      }
    }
    if (hits.size() >= first_only_hits) {
      std::vector<ResultRow> rows = rows_of_hits(*volumes, hits, 0, args.first_rows, query.use_alloc);
      std::string out;
      JsonObjectWriter obj(out);
      write_bool_field(obj, "partial", true);
      write_f64_field(obj, "elapsed_ms", stopwatch.elapsed_ms());
      write_field_key(obj, "rows").append(write_result_rows_json(std::move(rows)));
      end_json_object(obj);
      return out;
    }
    if (hits.empty()) {
      sorted = query.size_gt.has_value();
    } else {
      sorted = apply_default_order(*volumes, query, hits);
    }
    // Still under the volumes lock (volumes before results): a registration that
    // replaces an index empties the ResultSet under the same lock, so it either
    // ran before this search's evaluation or will empty these hits afterwards.
    if (before_store) before_store();
    auto results = state.results.lock();
    // Checked under the results lock: a newer search stores after this one.
    if (options.superseded()) return superseded_reply();
    results->hits = std::move(hits);
    total = results->hits.size();
    if (args.first_rows > 0) first_rows = rows_of_hits(*volumes, results->hits, 0, args.first_rows, query.use_alloc);
  }
  const double elapsed_ms = stopwatch.elapsed_ms();

  std::string out;
  JsonObjectWriter obj(out);
  write_u64_field(obj, "total", total);
  write_u64_field(obj, "bytes", bytes);
  write_f64_field(obj, "elapsed_ms", elapsed_ms);
  write_u64_field(obj, "indexed", indexed);
  write_bool_field(obj, "sorted", sorted);
  write_string_list_field(obj, "roots", roots);
  if (args.first_rows > 0) write_field_key(obj, "rows").append(write_result_rows_json(std::move(first_rows)));
  end_json_object(obj);
  return out;
}

Result<std::string> cmd_search(const QueryContext& state, const Clock& clock, const CommandArgs& args) {
  ArgReader reader("search", args);
  SearchArgs search{reader.text("query"), reader.opt_boolean("includeSystem").value_or(false),
                    reader.opt_boolean("useAlloc").value_or(false), reader.opt_u32_list("scope")};
  search.first_rows = reader.opt_u64("firstRows").value_or(0);
  search.seq = reader.opt_u64("seq").value_or(0);
  search.first_only = reader.opt_boolean("firstOnly").value_or(false);
  if (auto err = reader.error()) return *err;
  return run_search(state, search, clock);
}

}  // namespace vorlisk
