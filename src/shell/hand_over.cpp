/*
 * Passes the application from one process to the next. The exiting side takes the shutdown mark
 * and then saves its index caches; the starting side waits on that same mark before it goes on.
 * Both relaunch commands start the successor first, with "--restart-wait" and this process's id,
 * and request their own exit only after that start has succeeded. A failed relaunch therefore
 * leaves the running instance as it was.
 */
#include "shell/hand_over.h"

#include <fmt/format.h>

#include <atomic>
#include <iostream>

#include "app/app_log.h"
#include "app/cache_store.h"
#include "app/runtime.h"
#include "platform/instance_lock.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"

namespace vorlisk {

void mark_shutdown(const std::optional<std::string>& data_dir) {
  if (auto path = shutdown_mark_path()) hold_shutdown_mark(*path);
  append_app_log(data_dir, "handshake: shutdown marked (mutex held until process death)");
}

void wait_for_predecessor(const std::optional<std::string>& data_dir) {
  auto path = shutdown_mark_path();
  // Without a mark path there is nothing to wait on, and the start goes straight on. The wait is
  // logged only when one took place.
  if (auto waited = path ? wait_for_shutdown_mark(*path, PREDECESSOR_WAIT) : std::nullopt)
    append_app_log(data_dir, fmt::format("handshake: predecessor was shutting down \u2014 waited {} ms for it to exit",
                               waited->count()));
  append_app_log(data_dir, "predecessor check done; starting app (single-instance next)");
}

void set_desktop_hand_over(AppOptions& options, std::optional<std::string> data_dir, std::function<void()> restart) {
  // The hook owns its copy of the folder name, since it is called long after this function's
  // parameters are gone.
  options.mark_shutdown = [data_dir = std::move(data_dir)] { mark_shutdown(data_dir); };
  options.restart_app = std::move(restart);
}

std::function<void(RunEvent)> save_caches_once_on_exit(AppHandle app) {
  // exchange returns the old value: the first event gets false and saves, a later Exit gets true
  // and does nothing. The flag sits behind a shared_ptr because std::function copies its callable,
  // and all copies must see the same flag.
  return [app = std::move(app), saved = std::make_shared<std::atomic<bool>>(false)](RunEvent event) {
    if (!saved->exchange(true)) save_caches_on_exit(app, event);
  };
}

void save_caches_on_exit(const AppHandle& app, RunEvent) {
  const std::optional<std::string> data_dir = app.platform().environment().app_state_dir();  // the log's
  const std::optional<std::string> cache_dir = app.platform().environment().app_cache_dir();
  // Taken before the first save, so that a successor starting meanwhile waits for this process to
  // end and does not read caches that are still being written.
  mark_shutdown(data_dir);
  append_app_log(data_dir, "exit: saving index caches");
  const Stopwatch start(app.clock());
  {
    // Held across all the saves, so no other thread can change the map or an index in it while
    // they are written out.
    auto volumes = app.state().volumes.lock();
    for (const auto& [vol, index] : *volumes) {
      Status saved = save_index_cache(app.platform().files(), cache_dir, index);
      if (!saved) {
        std::cerr << fmt::format("[{}] cache save failed: {}\n", index.root, saved.error());
        append_app_log(data_dir, fmt::format("exit: [{}] cache save FAILED: {}", index.root, saved.error()));
      }
    }
    append_app_log(data_dir, fmt::format("exit: caches saved in {} ms; goodbye", start.elapsed_whole_ms().count()));
  }
}

Result<std::string> restart_app(const Relauncher& r) {
  append_app_log(r.data_dir, "restart_app: spawning successor with --restart-wait");
  auto exe = r.platform->processes().executable_path();
  if (!exe) return std::move(exe).take_error();
  Status started = r.platform->processes().process_starter().start(*exe, {"--restart-wait", std::to_string(r.pid)});
  if (!started) return make_error("could not relaunch: " + started.error());
  r.request_exit();
  return std::string("null");
}

const std::vector<std::string>& elevation_program_folders() {
  static const std::vector<std::string> folders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return folders;
}

Result<std::vector<std::string>> elevated_relaunch_command(const std::string& exe, unsigned long pid,
                                                           const Platform& platform) {
  // env takes leading words with "=" as assignments: "/opt/a=b/vorlisk" would become a variable,
  // and "--restart-wait" the program to run.
  if (exe.find('=') != std::string::npos)
    return make_error("the program's path " + exe + " holds \"=\", which the elevated start can't pass");
  std::vector<std::string> cmd;
  // The order is the command line's: pkexec runs env, and env sets the variables, which pkexec
  // itself would not let through, before it starts the program.
  for (const char* name : {"pkexec", "env"}) {
    std::string path = platform.processes().find_program(name, elevation_program_folders());
    if (path.empty()) return make_error(std::string(name) + " was not found in /usr/bin, /bin, /usr/sbin or /sbin");
    cmd.push_back(std::move(path));
  }
  // An empty variable counts as unset, so the front() calls below always have a character to look
  // at.
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    auto v = platform.environment().environment_variable(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  auto display = value("DISPLAY");
  if (display) {
    cmd.push_back("DISPLAY=" + *display);
    auto home = value("HOME");
    // Passed only along with DISPLAY. With HOME=/home/u and no XAUTHORITY set, the elevated
    // program gets /home/u/.Xauthority; a relative HOME gives no entry.
    if (auto xauth = value("XAUTHORITY"))
      cmd.push_back("XAUTHORITY=" + *xauth);
    else if (home && home->front() == '/')
      cmd.push_back("XAUTHORITY=" + *home + "/.Xauthority");
  }
  // The user's runtime folder: without it the elevated instance would keep its
  // socket in /tmp, where any account may make the folder first.
  auto runtime = value("XDG_RUNTIME_DIR");
  if (runtime && runtime->front() == '/') cmd.push_back("XDG_RUNTIME_DIR=" + *runtime);
  if (auto wayland = value("WAYLAND_DISPLAY")) {
    // "wayland-0" with the runtime folder /run/user/1000 becomes /run/user/1000/wayland-0. A
    // relative name without an absolute runtime folder can't be resolved and is left out.
    if (wayland->front() == '/')
      cmd.push_back("WAYLAND_DISPLAY=" + *wayland);
    else if (runtime && runtime->front() == '/')
      cmd.push_back("WAYLAND_DISPLAY=" + *runtime + "/" + *wayland);
  }
  if (auto bus = value("DBUS_SESSION_BUS_ADDRESS")) cmd.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
  // The program must follow the last assignment, as env runs the first word that is not one.
  cmd.insert(cmd.end(), {exe, "--restart-wait", std::to_string(pid)});
  return cmd;
}

Result<std::string> relaunch_elevated(const Relauncher& r) {
  auto exe = r.platform->processes().executable_path();
  if (!exe) return std::move(exe).take_error();
  auto cmd = elevated_relaunch_command(*exe, r.pid, *r.platform);
  if (!cmd) return make_error("could not relaunch: " + cmd.error());
  const std::vector<std::string> args(cmd->begin() + 1, cmd->end());
  // The command line to wait for: pkexec and env only lead up to it, so their own start does not
  // yet count as success.
  const std::vector<std::string> successor{*exe, "--restart-wait", std::to_string(r.pid)};
  Status started = r.platform->processes().start_and_await_exec(cmd->front(), args, successor, ELEVATION_PROMPT_WAIT);
  if (!started) return make_error("could not relaunch: " + started.error());
  r.request_exit();
  return std::string("null");
}

}  // namespace vorlisk
