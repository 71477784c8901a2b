/*
 * Re-sorts the stored hit list and reads windows of rows from it. Each command body parses its
 * arguments and stops on a reader error before a lock is taken, then calls the matching function,
 * which holds both locks for its whole access to the hits. A sort changes the stored order itself,
 * so later fetches page through the new order.
 */
#include "query/commands/result_commands.h"

#include <algorithm>
#include <chrono>

#include "json/json_writer.h"

namespace vorlisk {

SortOutcome sort_results(const QueryContext& state, const Clock& clock, std::string_view key_text, bool desc, bool use_alloc) {
  // Started before the locks, so the reported time includes waiting for them.
  const Stopwatch stopwatch(clock);
  SortOutcome outcome;
  {
    auto volumes = state.volumes.lock();
    // Same order as run_search, volumes first; taking them the other way round could deadlock
    // against it.
    auto results = state.results.lock();
    outcome.applied = sort_hits(*volumes, results->hits, key_text, desc, use_alloc);
    outcome.elapsed_ms = stopwatch.elapsed_ms();
  }
  return outcome;
}

std::vector<ResultRow> fetch_results(const QueryContext& state, uint64_t offset, uint64_t count, bool use_alloc) {
  auto volumes = state.volumes.lock();
  auto results = state.results.lock();
  return rows_of_hits(*volumes, results->hits, offset, count, use_alloc);
}

Result<std::string> cmd_sort_results(const QueryContext& state, const Clock& clock, const CommandArgs& args) {
  ArgReader reader("sort_results", args);
  const std::string key = reader.text("key");
  const bool desc = reader.boolean("desc");
  const bool use_alloc = reader.boolean("useAlloc");
  if (auto err = reader.error()) return *err;
  SortOutcome outcome = sort_results(state, clock, key, desc, use_alloc);
  std::string out;
  JsonObjectWriter obj(out);
  write_string_field(obj, "applied", sort_key_text(outcome.applied));
  write_f64_field(obj, "elapsed_ms", outcome.elapsed_ms);
  end_json_object(obj);
  return out;
}

Result<std::string> cmd_fetch_results(const QueryContext& state, const CommandArgs& args) {
  ArgReader reader("fetch_results", args);
  const uint64_t offset = reader.u64("offset");
  const uint64_t count = reader.u64("count");
  const bool use_alloc = reader.boolean("useAlloc");
  if (auto err = reader.error()) return *err;
  return write_result_rows_json(fetch_results(state, offset, count, use_alloc));
}

}  // namespace vorlisk
