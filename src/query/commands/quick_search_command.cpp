#include "query/commands/quick_search_command.h"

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
  if (auto err = reader.error()) return *err;
  return write_result_rows_json(quick_search(state, query, limit, clock));
}

}  // namespace vorlisk
