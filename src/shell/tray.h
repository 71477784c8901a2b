// The tray icon and its menu, and what the menu and the icon's clicks do.
#pragma once

#include <functional>
#include <string_view>

#include "platform/desktop.h"

namespace vorlisk {

inline constexpr std::string_view TRAY_ID = "vorlisk-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Vorlisk \u2014 quick search";

// The six entries in menu order; the check item "sl_login" ticked as given.
std::vector<TrayItem> tray_menu_items(bool launch_at_login);

// What the menu's items reach.
struct TrayActions {
  std::function<void()> toggle_spotlight;
  std::function<void()> bring_main_to_front;
  std::function<void()> request_exit;
  std::function<bool()> launch_at_login_enabled;  // an error reads as false
  std::function<void(bool)> set_launch_at_login;  // errors discarded
  std::function<void(bool)> set_login_check;      // the check item's mark
};

// By item id: sl_show toggles the quick search, sl_open fronts the main window,
// sl_quit asks for the exit, sl_login flips launch at login and then shows the
// facility's answer after the change; any other id does nothing.
void on_tray_menu(const TrayActions& actions, std::string_view item_id);
// A released left click toggles the quick search; every other event does nothing.
void on_tray_icon_event(const TrayActions& actions, const TrayClick& click);

}  // namespace vorlisk
