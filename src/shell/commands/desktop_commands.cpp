/*
 * Handles the page's commands that act on the desktop application itself: its spotlight window,
 * its restart and exit, and its launch at login. Handlers look the desktop context up anew at each
 * call, since there may be none; hiding, relaunching and quitting depend on it, while the login
 * choice goes through the platform and uses the context just to update the tray. Replies are JSON
 * text, "null" where there is nothing to tell.
 */
#include "shell/commands/desktop_commands.h"

#include "shell/desktop_context.h"
#include "shell/hand_over.h"
#include "shell/login_choice.h"
#include "shell/spotlight.h"

namespace vorlisk {
namespace {

CommandReply hide_spotlight_command(const AppHandle& app, const CommandArgs&) {
  // A missing context or framework is no error here: with no window to hide, the answer is the
  // same.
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

// The window's Quit: the tray's exit path (the caches saved, the shutdown mark held).
CommandReply quit_app_command(const AppHandle& app, const CommandArgs&) {
  auto ctx = desktop_context(app);
  if (!ctx || !ctx->framework) return make_error("could not quit: the desktop application is not running");
  // Asks for the exit with code 0; the reply is still returned to the caller.
  ctx->framework->request_exit(0);
  return std::string("null");
}

CommandReply get_launch_at_login_command(const AppHandle& app, const CommandArgs&) {
  return login_choice_json(read_login_choice(app.platform()));
}

CommandReply set_launch_at_login_command(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("set_launch_at_login", args);
  const bool on = reader.boolean("on");
  // Checked before the choice is touched, so a missing or wrong "on" changes nothing.
  if (auto err = reader.error()) return *err;
  Result<LoginChoice> chosen = choose_launch_at_login(app.platform(), on);
  if (!chosen) return std::move(chosen).take_error();
  // The tray tick follows the state that choose_launch_at_login reports, not the one asked for, so
  // the tick and the reply agree. A tick that cannot be set does not fail the command, as the
  // choice is already made.
  if (auto ctx = desktop_context(app); ctx && ctx->framework) (void)ctx->framework->set_tray_checked("sl_login", chosen->enabled);
  return login_choice_json(*chosen);
}

}  // namespace

void register_desktop_commands(CommandTable& table) {
  table.add({"hide_spotlight", RunMode::Main, hide_spotlight_command});
  table.add({"restart_app", RunMode::Main, restart_app_command});
  table.add({"relaunch_elevated", RunMode::Main, relaunch_elevated_command});
  table.add({"quit_app", RunMode::Main, quit_app_command});
  table.add({"get_launch_at_login", RunMode::Main, get_launch_at_login_command});
  table.add({"set_launch_at_login", RunMode::Main, set_launch_at_login_command});
}

}  // namespace vorlisk
