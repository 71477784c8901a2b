// `open_path` and `reveal_path`: hand a path to the desktop's opener or file
// manager, through the application's process starter and session bus.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

void register_open_commands(CommandTable& table);

}  // namespace vorlisk
