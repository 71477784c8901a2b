// The quick-search window: its placement on a monitor, the toggle, the hide
// command, and the registration of Ctrl+Alt+Space with its retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "common/result.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace vorlisk {

class Platform;

inline constexpr double SPOTLIGHT_TOP_FRACTION = 0.16;
inline constexpr int32_t SPOTLIGHT_DEFAULT_WIDTH = 680;
inline constexpr int SHORTCUT_ATTEMPTS = 31;
inline constexpr std::chrono::milliseconds SHORTCUT_RETRY_PAUSE{2000};

// Ctrl+Alt+Space.
Shortcut quick_search_shortcut();
// The shortcut in this desktop's key names, "Ctrl+Alt+Space".
std::string shortcut_label(const Shortcut& shortcut);

// Top-left corner of the window on `monitor`: centred horizontally (the
// half-difference truncated toward zero; the monitor's left edge when it is not
// positive), its top 16 % of the monitor's height below the monitor's top.
std::pair<int32_t, int32_t> spotlight_position(const MonitorArea& monitor, int32_t window_width);

// Hides a visible "spotlight"; else places it on its monitor (or the primary
// one), shows and focuses it and emits "spotlight-shown". Errors are dropped.
void toggle_spotlight(DesktopWindows& windows);
// The body of `hide_spotlight`: hides "spotlight" if it exists.
void hide_spotlight(DesktopWindows& windows);
// The shortcut handler: a press toggles, a release does nothing.
void on_global_shortcut(DesktopWindows& windows, ButtonState state);

// What one registration attempt reports: success, an error text, or nothing
// (the task went away without an answer).
using RegisterOutcome = std::optional<Status>;
// Runs one attempt on the main thread and waits for its outcome; an error when
// the task cannot be posted (the event loop is gone).
using RegisterOnMain = std::function<Result<RegisterOutcome>()>;

// The shortcut thread's body: up to SHORTCUT_ATTEMPTS attempts, `clock`'s
// sleep_for between them. Lines to `err`: "global shortcut registered on attempt {n}" when a later
// attempt succeeds, "could not register global shortcut (gave up after 1 min):
// {error}" after the last one fails.
void shortcut_registrar(const RegisterOnMain& attempt, const Clock& clock, std::ostream& err);

}  // namespace vorlisk
