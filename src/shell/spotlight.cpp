/*
 * Places, shows and hides the quick-search window through DesktopWindows, and registers the global
 * shortcut that toggles it. A key press goes through on_global_shortcut to toggle_spotlight, which
 * asks the window's current state each time, so no visibility flag is kept here. The registrar is
 * a separate blocking loop that sleeps between attempts and knows the window layer only through
 * the callback it is given.
 */
#include "shell/spotlight.h"

#include <fmt/format.h>

#include <cmath>

#include "config/app_config.h"
#include "platform/platform.h"
#include "platform/platform_info.h"

namespace vorlisk {

Shortcut quick_search_shortcut() {
  Shortcut s;
  s.ctrl = true;
  s.alt = true;
  s.key = "Space";
  return s;
}

std::string shortcut_label(const Shortcut& shortcut) {
  const KeyNames keys = platform_info().keys;
  std::string label;
  for (const auto& [held, name] : {std::pair{shortcut.ctrl, &keys.ctrl}, std::pair{shortcut.alt, &keys.alt},
                                   std::pair{shortcut.shift, &keys.shift}, std::pair{shortcut.super, &keys.super}}) {
    if (held) label += *name + "+";
  }
  return label + shortcut.key;
}

// A 1920 wide monitor and a 680 wide window give d = 620; a 2000 wide window gives -40, so x stays
// at m.x. A height of 1080 gives 172.8, cut to 172.
std::pair<int32_t, int32_t> spotlight_position(const MonitorArea& m, int32_t window_width) {
  int64_t d = (static_cast<int64_t>(m.width) - window_width) / 2;  // truncates toward zero
  int32_t x = d > 0 ? static_cast<int32_t>(m.x + d) : m.x;
  int32_t y = m.y + static_cast<int32_t>(std::trunc(static_cast<double>(m.height) * SPOTLIGHT_TOP_FRACTION));
  return {x, y};
}

void toggle_spotlight(DesktopWindows& w) {
  const std::string_view label = SPOTLIGHT_WINDOW;
  if (!w.exists(label)) return;
  auto visible = w.is_visible(label);
  // A failed visibility query counts as hidden, so the toggle then shows the window.
  if (visible && *visible) {
    (void)w.hide(label);
    return;
  }
  std::optional<MonitorArea> monitor;
  if (auto current = w.current_monitor(label); current && *current) monitor = **current;
  if (!monitor)
    if (auto primary = w.primary_monitor(); primary && *primary) monitor = **primary;
  // With no monitor known the window is still shown, just not moved.
  if (monitor) {
    auto size = w.outer_size(label);
    auto [x, y] = spotlight_position(*monitor, size ? size->width : SPOTLIGHT_DEFAULT_WIDTH);
    (void)w.set_position(label, x, y);
  }
  (void)w.show(label);
  (void)w.set_focus(label);
  (void)w.emit_all("spotlight-shown", "null");
}

void hide_spotlight(DesktopWindows& w) {
  if (w.exists(SPOTLIGHT_WINDOW)) (void)w.hide(SPOTLIGHT_WINDOW);
}

void on_global_shortcut(DesktopWindows& w, ButtonState state) {
  if (state == ButtonState::Pressed) toggle_spotlight(w);
}

void shortcut_registrar(const RegisterOnMain& attempt, const Clock& clock, std::ostream& err) {
  for (int n = 1; n <= SHORTCUT_ATTEMPTS; ++n) {
    // The first attempt runs at once; the 30 pauses of 2 s after it make up the minute named in
    // the last message.
    if (n > 1) clock.sleep_for(SHORTCUT_RETRY_PAUSE);
    auto outcome = attempt();
    if (!outcome) return;       // the event loop is gone
    if (!*outcome) continue;    // no answer: a failed attempt, silently
    const Status& status = **outcome;
    if (status) {
      if (n > 1) err << fmt::format("global shortcut registered on attempt {}\n", n);
      return;
    }
    if (n == SHORTCUT_ATTEMPTS)
      err << fmt::format("could not register global shortcut (gave up after 1 min): {}\n", status.error());
  }
}

}  // namespace vorlisk
