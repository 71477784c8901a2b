// The name-search commands: search, quick_search, sort_results and fetch_results.
#pragma once

#include "app/command_table.h"
#include "query/query_state.h"

namespace vorlisk {

void register_query_commands(CommandTable& table);

// The context of the query's commands in `app`: its locations and the query's
// own state, which the application keeps (app/area_states.h).
QueryContext query_context(const AppHandle& app);

}  // namespace vorlisk
