// The hand-over between an exiting and a starting instance: the shutdown mark,
// the predecessor wait, the exit handler that saves every index cache, and the
// two relaunch commands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"

namespace vorlisk {

class AppHandle;

inline constexpr std::chrono::milliseconds PREDECESSOR_WAIT{60000};

// The lines below go to the application log of the data folder `data_dir`.

// Holds this user's shutdown mark until the process ends, and logs
// "handshake: shutdown marked (mutex held until process death)".
void mark_shutdown(const std::optional<std::string>& data_dir);

// Waits (at most PREDECESSOR_WAIT) while an exiting instance holds the mark,
// logging "handshake: predecessor was shutting down — waited {} ms for it to
// exit" when it did, then "predecessor check done; starting app
// (single-instance next)" in every case.
void wait_for_predecessor(const std::optional<std::string>& data_dir);

// The run-event handler: on ExitRequested and Exit, marks the shutdown and
// saves every index cache under the volumes lock (a failure is reported per
// index and the rest go on), with the log lines of the exit; both in the data
// folder of the application's platform.
void save_caches_on_exit(const AppHandle& app, RunEvent event);

// How the relaunch commands start a program and ask for the exit; the desktop
// role gives the real ones, tests record.
struct Relauncher {
  std::function<Result<std::string>()> executable_path;
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> spawn;
  std::function<void()> request_exit;
  unsigned long pid = 0;
  std::optional<std::string> data_dir;  // the application log's folder
};

// `restart_app`: starts this executable with "--restart-wait" and this process's
// id, then asks for the exit. Errors: the path's error text as it is; "could not
// relaunch: {}" when the start fails.
Result<std::string> restart_app(const Relauncher& r);
// `relaunch_elevated`: starts "pkexec" with the executable's path and
// "--restart-wait", pid as separate arguments (no shell, so no quoting can
// change what runs), then asks for the exit. Same errors.
Result<std::string> relaunch_elevated(const Relauncher& r);

}  // namespace vorlisk
