// The hand-over between an exiting and a starting instance: the shutdown mark,
// the predecessor wait, the exit handler that saves every index cache, and the
// two relaunch commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace vorlisk {

class AppHandle;
struct AppOptions;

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

// Marks the shutdown and saves every index cache under the volumes lock (a
// failure is reported per index and the rest go on), with the log lines of the
// exit; both in the data folder of the application's platform.
void save_caches_on_exit(const AppHandle& app, RunEvent event);
// The run-event handler of the desktop: save_caches_on_exit at the first run
// event (ExitRequested, or Exit when the loop ended without a request), nothing
// at a later one, so that a quit saves the caches once.
std::function<void(RunEvent)> save_caches_once_on_exit(AppHandle app);

// The desktop role's hand-over hooks in the application's options: the update
// install takes the real shutdown mark (logged in `data_dir`) and restarts
// through `restart`.
void set_desktop_hand_over(AppOptions& options, std::optional<std::string> data_dir, std::function<void()> restart);

// How long an elevated relaunch waits for the prompt to be answered.
inline constexpr std::chrono::milliseconds ELEVATION_PROMPT_WAIT{120000};

// What the relaunch commands need: the platform that finds, starts and awaits
// the programs (its executable path, process starter, environment, program
// search and start_and_await_exec), and the application's own exit request,
// process id and log folder.
struct Relauncher {
  std::shared_ptr<const Platform> platform = real_platform();
  std::function<void()> request_exit;
  unsigned long pid = 0;
  std::optional<std::string> data_dir;  // the application log's folder
};

// The folders where pkexec and env are looked for, never PATH.
const std::vector<std::string>& elevation_program_folders();

// The argument list of the elevated start, program first:
// {pkexec, env, DISPLAY=.., XAUTHORITY=.., XDG_RUNTIME_DIR=.., WAYLAND_DISPLAY=..,
// DBUS_SESSION_BUS_ADDRESS=.., exe, "--restart-wait", pid}, each variable only
// when this session has it. XAUTHORITY defaults to ~/.Xauthority, as for X
// clients; a relative WAYLAND_DISPLAY is made absolute under XDG_RUNTIME_DIR.
// XDG_RUNTIME_DIR is passed so that the elevated instance keeps its folder
// (a name of its own uid) in there, where no other account can make it, and not
// in /tmp. Errors: pkexec or env not found; a program
// path with "=" (env would read it as a variable).
// The variables are read from `platform`'s environment and the programs are
// found by its program search.
Result<std::vector<std::string>> elevated_relaunch_command(const std::string& exe, unsigned long pid,
                                                           const Platform& platform);

// `restart_app`: starts this executable with "--restart-wait" and this process's
// id, then asks for the exit. Errors: the path's error text as it is; "could not
// relaunch: {}" when the start fails.
Result<std::string> restart_app(const Relauncher& r);
// `relaunch_elevated`: starts the elevated command above (an argument list, no
// shell, so no quoting can change what runs) and asks for the exit only once
// the elevated program runs; when the prompt is refused or pkexec fails, this
// instance stays and replies "could not relaunch: {}".
Result<std::string> relaunch_elevated(const Relauncher& r);

}  // namespace vorlisk
