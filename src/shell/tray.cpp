/*
 * Builds the tray menu and turns menu ids and icon clicks into calls on TrayActions; the ids in
 * the item list must match those on_tray_menu compares.
 */
#include "shell/tray.h"

#include "shell/spotlight.h"

namespace vorlisk {

std::vector<TrayItem> tray_menu_items(bool launch_at_login) {
  return {
      {"sl_show", TrayItemKind::Plain, "Quick Search   " + shortcut_label(quick_search_shortcut()), false, true},
      {"sl_open", TrayItemKind::Plain, "Open Vorlisk", false, true},
      {"", TrayItemKind::Separator, "", false, true},
      {"sl_login", TrayItemKind::Check, "Launch at Login", launch_at_login, true},
      {"", TrayItemKind::Separator, "", false, true},
      {"sl_quit", TrayItemKind::Plain, "Quit Vorlisk", false, true},
  };
}

void on_tray_menu(const TrayActions& a, std::string_view id) {
  if (id == "sl_login") {
    a.set_launch_at_login(!a.launch_at_login_enabled());
    // Asked again instead of reusing the wanted value: errors of the change are discarded, so only
    // a fresh answer keeps the tick true when the change failed.
    a.set_login_check(a.launch_at_login_enabled());
  } else if (id == "sl_show") {
    a.toggle_spotlight();
  } else if (id == "sl_open") {
    a.bring_main_to_front();
  } else if (id == "sl_quit") {
    a.request_exit();
  }
}

void on_tray_icon_event(const TrayActions& a, const TrayClick& click) {
  if (click.button == MouseButton::Left && click.state == ButtonState::Released && !click.double_click)
    a.toggle_spotlight();
}

}  // namespace vorlisk
