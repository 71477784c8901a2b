#include "query/commands/quick_search_command.h"

#include "json/json_writer.h"

namespace vorlisk {

std::vector<ResultRow> quick_search(const QueryContext& state, std::string_view text, std::optional<uint64_t> limit,
                                    const Clock& clock) {
  auto volumes = state.volumes.lock();
  return quick_search_rows(*volumes, text, limit, clock);
}

Result<std::string> cmd_quick_search(const QueryContext& state, const Clock& clock, const CommandArgs& args) {
  ArgReader reader("quick_search", args);
  const std::string query = reader.text("query");
  const std::optional<uint64_t> limit = reader.opt_u64("limit");
  const bool count_hidden = reader.opt_boolean("countHidden").value_or(false);
  if (auto err = reader.error()) return *err;
  std::vector<ResultRow> rows = quick_search(state, query, limit, clock);
  if (!count_hidden) return write_result_rows_json(std::move(rows));
  // Asked for: the rows with the number of matches the system areas hide,
  // counted only when no row is shown (where the window would be empty).
  HiddenMatches hidden;
  if (rows.empty()) hidden = quick_search_hidden(*state.volumes.lock(), query, clock);
  std::string out;
  JsonObjectWriter obj(out);
  write_field_key(obj, "rows").append(write_result_rows_json(std::move(rows)));
  write_u64_field(obj, "hidden_system", hidden.count);
  write_bool_field(obj, "hidden_more", hidden.more);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
