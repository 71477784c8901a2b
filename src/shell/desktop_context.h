// The running desktop application as the shell's commands see it. The desktop
// role puts it on the application handle before its event loop runs and takes
// it off afterwards; without one (the console roles, the test host) the desktop
// commands fall back (see commands/desktop_commands.h).
#pragma once

#include <memory>

#include "app/runtime.h"
#include "platform/desktop.h"
#include "shell/hand_over.h"

namespace vorlisk {

struct DesktopContext : RunningDesktop {
  DesktopFramework* framework = nullptr;  // used on the main thread only
  Relauncher relauncher;
};

// Puts `ctx` on `app` (nullptr takes it off).
void set_desktop_context(const AppHandle& app, std::shared_ptr<DesktopContext> ctx);
// The context on `app`, or nullptr when no desktop application runs.
std::shared_ptr<DesktopContext> desktop_context(const AppHandle& app);

}  // namespace vorlisk
