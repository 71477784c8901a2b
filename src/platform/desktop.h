// The least of a desktop web-view framework that the shell uses, in the
// program's own terms: windows found by label with web views that load pages of
// the program's URI scheme, a page object whose calls come back to the shell,
// events to every page, a tray icon with a menu, one global shortcut, a task
// queue of the main (event-loop) thread, and the exit of the event loop.
//
// Every window operation runs on the main thread and answers success, a value
// or an error; the shell discards those errors. DesktopWindows is what the
// shell's logic needs of the windows, so tests hand it a fake.
//
// On Linux (linux/desktop/): GTK 3 windows with WebKitGTK views, Ayatana
// AppIndicator, an X11 key grab (registration fails where none can be had).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vorlisk {

struct MonitorArea {
  int32_t x = 0, y = 0, width = 0, height = 0;  // physical pixels, the whole monitor
};

struct PixelSize {
  int32_t width = 0, height = 0;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<PixelSize> outer_size(std::string_view label) = 0;
  // The monitor that holds the window; none when it cannot be told.
  virtual Result<std::optional<MonitorArea>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  virtual Status set_position(std::string_view label, int32_t x, int32_t y) = 0;
  // Sends an event (name, JSON payload) to every page.
  virtual Status emit_all(std::string_view event, std::string_view payload_json) = 0;
};

// A window as the layer creates it. Sizes are logical pixels.
struct DesktopWindowSpec {
  std::string label;
  std::string url;  // a page of the program's scheme, e.g. "index.html"
  std::optional<std::string> title;
  int width = 0, height = 0;
  std::optional<int> min_width, min_height;
  bool center = false, resizable = true, visible = true, decorations = true, transparent = false,
       always_on_top = false, skip_taskbar = false;
};

struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::string body;
};

enum class TrayItemKind : uint8_t { Plain, Check, Separator };
struct TrayItem {
  std::string id;
  TrayItemKind kind = TrayItemKind::Plain;
  std::string text;
  bool checked = false;
  bool enabled = true;
};
struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> menu;
  bool menu_on_left_click = false;
  // 32 x 32 RGBA pixels, or empty for no image.
  std::span<const uint8_t> rgba;
  uint32_t icon_width = 0, icon_height = 0;
  // A folder private to this user where the icon's image file is written (and
  // reused by the next start); empty for none.
  std::string icon_folder;
};

enum class MouseButton : uint8_t { Left, Right, Middle };
enum class ButtonState : uint8_t { Pressed, Released };
struct TrayClick {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
  bool double_click = false;
};

struct Shortcut {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;  // "Space"
};

enum class RunEvent : uint8_t { ExitRequested, Exit };

// What the layer calls, always on the main thread.
struct DesktopCallbacks {
  // Once, when the event loop is ready and every window exists; an error ends
  // the start-up ("Failed to setup app: {}").
  std::function<Status()> setup;
  // A page request of the program's scheme (the full URL).
  std::function<SchemeResponse(std::string_view url)> serve_page;
  // A command call of a page: the window's label, the command, the JSON text
  // of its arguments, and where its one reply goes (JSON text or error text).
  std::function<void(std::string_view window, std::string_view command, std::string_view args_json,
                     std::function<void(bool ok, std::string value)> reply)>
      on_page_call;
  // A close request of a window; true keeps the window open.
  std::function<bool(std::string_view label)> on_close_requested;
  std::function<void(const Shortcut&, ButtonState)> on_shortcut;
  std::function<void(std::string_view item_id)> on_tray_menu;
  std::function<void(const TrayClick&)> on_tray_click;
  std::function<void(RunEvent)> on_run_event;
};

struct DesktopSetup {
  std::string scheme;  // the program's URI scheme, e.g. "vorlisk"
  std::vector<DesktopWindowSpec> windows;
  // The start-up script of each window (by label), run before the page's own.
  std::function<std::string(std::string_view label)> start_script;
  DesktopCallbacks callbacks;
};

class DesktopFramework : public DesktopWindows {
 public:
  // Queues a task for the main thread; an error once the event loop is gone.
  // Any thread.
  virtual Status post_to_main(std::function<void()> task) = 0;
  // Main thread only.
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status build_tray(const TrayIconSpec& tray) = 0;
  virtual Status set_tray_checked(std::string_view item_id, bool checked) = 0;
  // Whether the tray icon can be seen: a StatusNotifier host shows it, as the
  // tray library reports. False before build_tray and where none is present.
  // Main thread only.
  virtual bool tray_shown() const = 0;
  // Asks the event loop to end; the run events follow. False when the loop is
  // no longer running.
  virtual bool request_exit(int code) = 0;
  // Creates the windows, runs `setup` and the event loop; answers the exit code.
  virtual int run() = 0;
};

// Whether a display can be opened (the desktop application needs one).
bool desktop_display_available();

// The layer of this platform; an error when no display can be opened.
Result<std::unique_ptr<DesktopFramework>> create_desktop_framework(DesktopSetup setup);

}  // namespace vorlisk
