/*
 * Gathers the commands of every area into one table by passing it through each area's register
 * function, and keeps one shared copy of the result for the desktop role.
 */
#include "main/program_commands.h"

#include "content/commands/content_commands.h"
#include "query/commands/query_commands.h"
#include "scan/commands/scan_commands.h"
#include "shell/commands/desktop_commands.h"
#include "service/commands/service_commands.h"
#include "shell/commands/shell_commands.h"
#include "views/commands/views_commands.h"

namespace vorlisk {

CommandTable build_program_commands() {
  CommandTable table;
  register_shell_commands(table);
  register_desktop_commands(table);
  register_scan_commands(table);
  register_query_commands(table);
  register_content_commands(table);
  register_service_commands(table);
  register_views_commands(table);
  return table;
}

const CommandTable& program_commands() {
  // A local static is built once, even when threads race for the first call, and its address stays
  // valid for the rest of the run.
  static const CommandTable table = build_program_commands();
  return table;
}

}  // namespace vorlisk
