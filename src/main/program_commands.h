// The program's command table: every area's commands registered.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

// Built on the first call; the same table for the whole run.
const CommandTable& program_commands();

// A fresh table with every area's commands registered (tests check its problems).
CommandTable build_program_commands();

}  // namespace vorlisk
