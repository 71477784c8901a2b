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

// The run-event handler: on ExitRequested and Exit, marks the shutdown and
// saves every index cache under the volumes lock (a failure is reported per
// index and the rest go on), with the log lines of the exit; both in the data
// folder of the application's platform.
void save_caches_on_exit(const AppHandle& app, RunEvent event);

// The desktop role's hand-over hooks in the application's options: the update
// install takes the real shutdown mark (logged in `data_dir`) and restarts
// through `restart`.
void set_desktop_hand_over(AppOptions& options, std::optional<std::string> data_dir, std::function<void()> restart);

// How long an elevated relaunch waits for the prompt to be answered.
inline constexpr std::chrono::milliseconds ELEVATION_PROMPT_WAIT{120000};

// How the relaunch commands start a program and ask for the exit; the desktop
// role gives the real ones, tests record.
struct Relauncher {
  std::function<Result<std::string>()> executable_path;
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> spawn;
  // Starts `program` with `args` and answers once the process runs
  // `successor` (the elevated program), or an error when it ended first or
  // took too long (start_and_await_exec).
  std::function<Status(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& successor)>
      spawn_elevated;
  // The environment of this process, by name; none when unset.
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The path of a program in the system's own folders, "" when none.
  std::function<std::string(const std::string& name)> find_system_program;
  std::function<void()> request_exit;
  unsigned long pid = 0;
  std::optional<std::string> data_dir;  // the application log's folder
};

// The folders where pkexec and env are looked for, never PATH.
const std::vector<std::string>& elevation_program_folders();

// The argument list of the elevated start, program first:
// {pkexec, env, DISPLAY=.., XAUTHORITY=.., WAYLAND_DISPLAY=..,
// DBUS_SESSION_BUS_ADDRESS=.., exe, "--restart-wait", pid}, each variable only
// when this session has it. XAUTHORITY defaults to ~/.Xauthority, as for X
// clients; a relative WAYLAND_DISPLAY is made absolute under XDG_RUNTIME_DIR,
// which itself is not passed (the elevated program would make files of its own
// in this user's runtime folder). Errors: pkexec or env not found; a program
// path with "=" (env would read it as a variable).
Result<std::vector<std::string>> elevated_relaunch_command(
    const std::string& exe, unsigned long pid, const std::function<std::optional<std::string>(const std::string&)>& env,
    const std::function<std::string(const std::string&)>& find_system_program);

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
