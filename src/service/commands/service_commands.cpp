/*
 * Runs the elevated helper install on the blocking pool and turns its outcome into the command's
 * reply.
 */
#include "service/commands/service_commands.h"

#include "app/runtime.h"

namespace vorlisk {

CommandReply run_helper_install(const AppHandle& app, const ElevatedInstallEnvironment& env) {
  Result<Status> outcome = app.blocking().run(
      [env, platform = app.shared_platform(), clock = app.shared_clock()] {
        return elevated_helper_install(*platform, *clock, env);
      });
  // The outer result fails when the job itself did, the inner one when the install returned an
  // error; both become error replies.
  if (!outcome) return std::move(outcome).take_error();
  if (!*outcome) return std::move(*outcome).take_error();
  return std::string("null");
}

void register_service_commands(CommandTable& table) {
  table.add({"helper_install", RunMode::Task,
             [](const AppHandle& app, const CommandArgs&) { return run_helper_install(app); }});
}

}  // namespace vorlisk
