// The name-search commands: search, quick_search, sort_results and fetch_results.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

void register_query_commands(CommandTable& table);

}  // namespace vorlisk
