#include "shell/main_window.h"

#include <filesystem>
#include <fstream>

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

bool on_main_window_close(DesktopWindows& w, std::string_view label) {
  if (label != MAIN_WINDOW) return false;
  (void)w.hide(MAIN_WINDOW);
  return true;
}

void on_second_instance(DesktopWindows& w, const std::vector<std::string>& args,
                        const std::function<void(std::string_view)>& log) {
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  log("single-instance: a second launch deferred to us (its args: " + debug_list(rest) + "); fronting window");
  bring_main_to_front(w);
}

void first_run_launch_at_login(const std::optional<std::string>& data_dir,
                               const std::function<void(bool)>& set_launch_at_login) {
  if (!data_dir) return;
  std::filesystem::path marker = std::filesystem::path(*data_dir) / FIRST_RUN_MARKER;
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return;  // an unreadable marker counts as missing
  std::filesystem::create_directories(marker.parent_path(), ec);
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "1";
  }
  set_launch_at_login(true);
}

}  // namespace vorlisk
