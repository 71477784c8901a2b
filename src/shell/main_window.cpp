/*
 * Decides when the main window is shown, hidden or fronted, and when closing it ends the program.
 * Every handler leaves other windows alone, and the results of the window calls are dropped, so a
 * failing call does not stop the next.
 */
#include "shell/main_window.h"

#include "config/app_config.h"
#include "app/app_log.h"

namespace vorlisk {

bool has_hidden_arg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

void bring_main_to_front(DesktopWindows& w) {
  if (!w.exists(MAIN_WINDOW)) return;
  (void)w.show(MAIN_WINDOW);
  (void)w.unminimize(MAIN_WINDOW);
  (void)w.set_focus(MAIN_WINDOW);
}

void show_main_at_start(DesktopWindows& w, const std::vector<std::string>& args) {
  if (!w.exists(MAIN_WINDOW)) return;
  if (has_hidden_arg(args)) {
    (void)w.hide(MAIN_WINDOW);
  } else {
    (void)w.show(MAIN_WINDOW);
    (void)w.set_focus(MAIN_WINDOW);
  }
}

bool on_main_window_close(DesktopWindows& w, std::string_view label, bool tray_shown,
                          const std::function<void()>& request_exit) {
  // The label is checked first, so closing another window never requests the exit.
  if (label != MAIN_WINDOW) return false;
  if (tray_shown) {
    (void)w.hide(MAIN_WINDOW);
  } else if (request_exit) {
    request_exit();
  }
  // True even without a request_exit to call; the window then simply stays open.
  return true;
}

void on_second_instance(DesktopWindows& w, const std::vector<std::string>& args,
                        const std::function<void(std::string_view)>& log) {
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  log("single-instance: a second launch deferred to us (its args: " + debug_list(rest) + "); fronting window");
  bring_main_to_front(w);
}

}  // namespace vorlisk
