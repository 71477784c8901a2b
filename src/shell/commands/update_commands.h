// `check_update` and `install_update` on the application: the updater
// configuration from the build settings (or the application's options), the
// application log, and for the install the download-finished step: every
// index cache saved under the volumes lock, then the shutdown marked.
#pragma once

#include "app/command_table.h"
#include "shell/update_client.h"

namespace vorlisk {

class AppHandle;

// The built-in updater configuration with the application's overrides of the
// feed addresses and key.
UpdaterConfig updater_config_for(const AppHandle& app);

void register_update_commands(CommandTable& table);

}  // namespace vorlisk
