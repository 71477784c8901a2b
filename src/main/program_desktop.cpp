/*
 * Binds the shell's desktop role to this program by filling its environment with the command
 * table, the usage text and the volume monitor, then runs it.
 */
#include "main/program_desktop.h"

#include "main/entry.h"
#include "main/program_commands.h"
#include "monitor/commands/monitor_body.h"

namespace vorlisk {

DesktopRoleEnv program_desktop_env() {
  DesktopRoleEnv env;
  // Only the address is kept, which works because program_commands() returns a static table.
  env.commands = &program_commands();
  env.usage = usage_text();
  env.monitor_body = make_volume_monitor_body();
  return env;
}

int run_program_desktop(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform) {
  return run_desktop_role(args, io, platform, program_desktop_env());
}

}  // namespace vorlisk
