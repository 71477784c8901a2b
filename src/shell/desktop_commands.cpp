/*
 * Keeps one process-wide desktop context behind a mutex and runs the desktop commands on it. Each
 * command fetches the context anew. Without one, hiding still answers null, while both relaunch
 * commands return an error.
 */
#include "shell/desktop_commands.h"

#include <mutex>

#include "shell/spotlight.h"

namespace vorlisk {
namespace {

std::shared_ptr<DesktopContext> g_context;
std::mutex g_context_mutex;

}  // namespace

void set_desktop_context(std::shared_ptr<DesktopContext> ctx) {
  std::lock_guard lock(g_context_mutex);
  g_context = std::move(ctx);
}

std::shared_ptr<DesktopContext> desktop_context() {
  // The lock covers only the pointer copy; the caller's share keeps the context alive even if it
  // is replaced meanwhile.
  std::lock_guard lock(g_context_mutex);
  return g_context;
}

Result<std::string> cmd_hide_spotlight() {
  if (auto ctx = desktop_context(); ctx && ctx->framework) hide_spotlight(*ctx->framework);
  return std::string("null");
}

Result<std::string> cmd_restart_app() {
  auto ctx = desktop_context();
  if (!ctx) return make_error("could not relaunch: the desktop application is not running");
  return restart_app(ctx->relauncher);
}

Result<std::string> cmd_relaunch_elevated() {
  auto ctx = desktop_context();
  if (!ctx) return make_error("could not relaunch: the desktop application is not running");
  return relaunch_elevated(ctx->relauncher);
}

}  // namespace vorlisk
