#include "shell/hand_over.h"

#include <fmt/format.h>

#include <iostream>

#include "app/app_log.h"
#include "app/cache_store.h"
#include "app/runtime.h"
#include "platform/instance_lock.h"

namespace vorlisk {

void mark_shutdown(const std::optional<std::string>& data_dir) {
  hold_shutdown_mark(shutdown_mark_name(current_user_id()));
  append_app_log(data_dir, "handshake: shutdown marked (mutex held until process death)");
}

void wait_for_predecessor(const std::optional<std::string>& data_dir) {
  if (auto waited = wait_for_shutdown_mark(shutdown_mark_name(current_user_id()), PREDECESSOR_WAIT))
    append_app_log(data_dir, fmt::format("handshake: predecessor was shutting down \u2014 waited {} ms for it to exit",
                               waited->count()));
  append_app_log(data_dir, "predecessor check done; starting app (single-instance next)");
}

void save_caches_on_exit(const AppHandle& app, RunEvent) {
  const std::optional<std::string> data_dir = app.platform().app_data_dir();
  mark_shutdown(data_dir);
  append_app_log(data_dir, "exit: saving index caches");
  auto start = std::chrono::steady_clock::now();
  {
    auto volumes = app.state().volumes.lock();
    for (const auto& [vol, index] : *volumes) {
      Status saved = save_index_cache(data_dir, index);
      if (!saved) {
        std::cerr << fmt::format("[{}] cache save failed: {}\n", index.root, saved.error());
        append_app_log(data_dir, fmt::format("exit: [{}] cache save FAILED: {}", index.root, saved.error()));
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    append_app_log(data_dir, fmt::format("exit: caches saved in {} ms; goodbye", ms.count()));
  }
}

Result<std::string> restart_app(const Relauncher& r) {
  append_app_log(r.data_dir, "restart_app: spawning successor with --restart-wait");
  auto exe = r.executable_path();
  if (!exe) return std::move(exe).take_error();
  Status started = r.spawn(*exe, {"--restart-wait", std::to_string(r.pid)});
  if (!started) return make_error("could not relaunch: " + started.error());
  r.request_exit();
  return std::string("null");
}

Result<std::string> relaunch_elevated(const Relauncher& r) {
  auto exe = r.executable_path();
  if (!exe) return std::move(exe).take_error();
  Status started = r.spawn("pkexec", {*exe, "--restart-wait", std::to_string(r.pid)});
  if (!started) return make_error("could not relaunch: " + started.error());
  r.request_exit();
  return std::string("null");
}

}  // namespace vorlisk
