#include "shell/commands/desktop_commands.h"

#include "shell/desktop_context.h"
#include "shell/hand_over.h"
#include "shell/spotlight.h"

namespace vorlisk {
namespace {

CommandReply hide_spotlight_command(const AppHandle& app, const CommandArgs&) {
  if (auto ctx = desktop_context(app); ctx && ctx->framework) hide_spotlight(*ctx->framework);
  return std::string("null");
}

CommandReply restart_app_command(const AppHandle& app, const CommandArgs&) {
  auto ctx = desktop_context(app);
  if (!ctx) return make_error("could not relaunch: the desktop application is not running");
  return restart_app(ctx->relauncher);
}

CommandReply relaunch_elevated_command(const AppHandle& app, const CommandArgs&) {
  auto ctx = desktop_context(app);
  if (!ctx) return make_error("could not relaunch: the desktop application is not running");
  return relaunch_elevated(ctx->relauncher);
}

}  // namespace

void register_desktop_commands(CommandTable& table) {
  table.add({"hide_spotlight", RunMode::Main, hide_spotlight_command});
  table.add({"restart_app", RunMode::Main, restart_app_command});
  table.add({"relaunch_elevated", RunMode::Main, relaunch_elevated_command});
}

}  // namespace vorlisk
