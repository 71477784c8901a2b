// find_duplicates: groups the indexed files by size and lower-cased name under
// the volumes lock (held for the whole run; no file is opened).
#pragma once

#include <string>

#include "app/command_table.h"
#include "common/result.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

Result<std::string> cmd_find_duplicates(const AppHandle& app, const CommandArgs& args);

}  // namespace vorlisk
