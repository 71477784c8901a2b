/*
 * Wires the name-search commands into the application's command table. Each entry's handler builds
 * a fresh QueryContext from the app on every call and passes it, with the raw arguments, to the
 * command body, whose result it returns.
 */
#include "query/commands/query_commands.h"

#include "app/runtime.h"
#include "query/commands/quick_search_command.h"
#include "query/commands/result_commands.h"
#include "query/commands/search_command.h"

namespace vorlisk {

QueryContext query_context(const AppHandle& app) {
  AppState& state = app.state();
  QueryState& query = state.areas.get<QueryState>();
  // The context carries a pointer into the app's QueryState, so it must not outlive that state.
  return QueryContext{state.volumes, query.results, &query.newest_search};
}

void register_query_commands(CommandTable& table) {
  table.add({"search", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_search(query_context(app), app.clock(), a); }});
  table.add({"quick_search", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_quick_search(query_context(app), app.clock(), a); }});
  table.add({"sort_results", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_sort_results(query_context(app), app.clock(), a); }});
  table.add({"fetch_results", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_fetch_results(query_context(app), a); }});
}

}  // namespace vorlisk
