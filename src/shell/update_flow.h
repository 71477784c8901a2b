// What `check_update` and `install_update` do around the updater: the log
// lines, the download-finished step (save every index cache, then mark the
// shutdown) and the replies. The application's parts come in as callbacks, so
// the flow never sees the application state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/platform.h"
#include "shell/update_client.h"

namespace vorlisk {

// The reply of `check_update` for a newer release.
struct UpdateInfo {
  std::string version;
  std::string current;
  std::string notes;
  std::optional<std::string> date;
};
// {"version":..,"current":..,"notes":..,"date":..|null}, compact.
std::string update_info_json(const UpdateInfo& info);

using UpdateLog = std::function<void(std::string_view line)>;

// The error that replaces a check error about a missing platform entry:
// "automatic updates for this platform aren't switched on yet — the newest
// version is always at {website}".
std::string updates_not_available_message(std::string_view website);

// `check_update`: the newer release or none; logs "check: up to date" or
// "check: v{} available (running v{})". Errors are replied, never logged.
Result<std::optional<UpdateInfo>> check_update(const UpdaterConfig& config, HttpClient& http, const UpdateLog& log,
                                               std::string_view website);

struct InstallSteps {
  UpdateLog log;
  // Saves every index cache under the volumes lock, in the map's order,
  // calling `failed(root, error)` for each one that could not be saved.
  std::function<void(const std::function<void(std::string_view root, std::string_view error)>& failed)> save_caches;
  std::function<void()> mark_shutdown;
  // Ends the process once the installer runs; returns only where it cannot.
  std::function<void()> exit_process;
  // Asks the application to restart itself (the exit handler then runs).
  std::function<void()> restart_app;
  // Times the cache save for the log.
  std::shared_ptr<const Clock> clock = real_clock();
};

// `install_update`, downloading through the platform's HTTP client and starting
// the installer with its process starter. Answers an error text on failure;
// success only after the updater returned without ending the process and a
// restart was asked for.
Status install_update(const UpdaterConfig& config, const Platform& platform, const InstallSteps& steps);

}  // namespace vorlisk
