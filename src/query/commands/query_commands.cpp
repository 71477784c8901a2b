#include "query/commands/query_commands.h"

#include "app/runtime.h"
#include "query/commands/quick_search_command.h"
#include "query/commands/result_commands.h"
#include "query/commands/search_command.h"

namespace vorlisk {

void register_query_commands(CommandTable& table) {
  table.add({"search", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_search(app.state(), app.clock(), a); }});
  table.add({"quick_search", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_quick_search(app.state(), app.clock(), a); }});
  table.add({"sort_results", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_sort_results(app.state(), app.clock(), a); }});
  table.add({"fetch_results", RunMode::Task,
             [](const AppHandle& app, const CommandArgs& a) { return cmd_fetch_results(app.state(), a); }});
}

}  // namespace vorlisk
