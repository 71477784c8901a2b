#include "shell/desktop_context.h"

#include <mutex>

namespace vorlisk {
namespace {

std::mutex g_context_mutex;
std::shared_ptr<DesktopContext> g_context;

}  // namespace

void set_desktop_context(std::shared_ptr<DesktopContext> ctx) {
  std::lock_guard lock(g_context_mutex);
  g_context = std::move(ctx);
}

std::shared_ptr<DesktopContext> desktop_context() {
  std::lock_guard lock(g_context_mutex);
  return g_context;
}

}  // namespace vorlisk
