/*
 * Connects the update flow to the running application. Both commands take their configuration from
 * updater_config_for and log to the application log. The check turns its finding into JSON text,
 * while the install hands over its cache saving, shutdown, exit and restart as steps.
 */
#include "shell/commands/update_commands.h"

#include "app/app_log.h"
#include "app/cache_store.h"
#include "app/runtime.h"
#include "platform/user_environment.h"
#include "shell/update_flow.h"
#include "config/build_settings.h"

namespace vorlisk {
namespace {

// The update flow's lines go to the application log.
std::function<void(std::string_view)> app_log_of(const AppHandle& app) {
  // The folder is copied into the function, so logging needs no reference to the handle later.
  return [data_dir = app.platform().environment().app_state_dir()](std::string_view line) { append_app_log(data_dir, line); };
}

CommandReply cmd_check_update(const AppHandle& app, const CommandArgs&) {
  auto info = check_update(updater_config_for(app), app.http_client(), app_log_of(app), WEBSITE_URL);
  if (!info) return std::move(info).take_error();
  // Success without an update is the JSON text null, not an error.
  return *info ? update_info_json(**info) : std::string("null");
}

CommandReply cmd_install_update(const AppHandle& app, const CommandArgs&) {
  InstallSteps steps;
  steps.log = app_log_of(app);
  steps.save_caches = [&app](const std::function<void(std::string_view, std::string_view)>& failed) {
    // The lock is held for the whole loop. An index that cannot be saved is reported through
    // failed, and the loop goes on to the next.
    auto volumes = app.state().volumes.lock();
    for (const auto& [vol, index] : *volumes)
      if (Status saved = save_index_cache(app.platform().files(), app.platform().environment().app_cache_dir(), index); !saved)
        failed(index.root, saved.error());
  };
  steps.mark_shutdown = app.options().mark_shutdown;
  steps.exit_process = app.options().exit_for_installer;
  steps.restart_app = app.options().restart_app;
  steps.clock = app.shared_clock();
  if (Status s = install_update(updater_config_for(app), app.platform(), steps); !s)
    return std::move(s).take_error();
  return std::string("null");
}

}  // namespace

UpdaterConfig updater_config_for(const AppHandle& app) {
  UpdaterConfig config = builtin_updater_config();
  // Each override stands alone: an empty option keeps the built-in value, so the addresses can
  // change while the key stays.
  if (!app.options().update_endpoints.empty()) config.endpoints = app.options().update_endpoints;
  if (!app.options().update_pubkey.empty()) config.pubkey = app.options().update_pubkey;
  return config;
}

void register_update_commands(CommandTable& table) {
  table.add({"check_update", RunMode::Task, cmd_check_update});
  table.add({"install_update", RunMode::Task, cmd_install_update});
}

}  // namespace vorlisk
