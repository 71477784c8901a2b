#include "shell/desktop_context.h"

namespace vorlisk {

void set_desktop_context(const AppHandle& app, std::shared_ptr<DesktopContext> ctx) { app.set_desktop(std::move(ctx)); }

std::shared_ptr<DesktopContext> desktop_context(const AppHandle& app) {
  // Only the desktop role puts a context there, and always this one.
  return std::dynamic_pointer_cast<DesktopContext>(app.desktop());
}

}  // namespace vorlisk
