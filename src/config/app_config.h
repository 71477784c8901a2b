// The built-in application configuration: product identity, the two window
// definitions, the updater's settings, the command grants of the windows, the
// default window icon and the embedded page table. Nothing of it is read at run
// time and nothing changes while the program runs.
//
// build_app_context assembles it once at start-up of the desktop application
// (on a thread with an 8 MiB stack, CONTEXT_THREAD_STACK); the desktop layer then
// creates the windows, serves the pages and checks every call of a page against
// the grants from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/page_table.h"

namespace vorlisk {

inline constexpr size_t CONTEXT_THREAD_STACK = 0x800000;

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view SPOTLIGHT_WINDOW = "spotlight";

// One window definition. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;                   // page loaded, relative to the application
  std::optional<std::string> title;  // none: the layer's default title
  int width = 0;
  int height = 0;
  std::optional<int> min_width, min_height;
  bool center = false;
  bool resizable = true;
  bool visible = true;  // shown when created
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // in the order they are consulted
  std::string pubkey;                  // Base64 of the minisign public-key text
};

struct PackageIdentity {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
};

// 32 x 32 RGBA pixels, rows from the top, borrowed from static data.
struct WindowIconImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

// The grants of the windows. Every listed window may call every one of the
// program's own commands; of the layer's own facilities only the listed
// permissions are granted (event listening), everything else is refused.
struct AccessTable {
  std::vector<std::string> windows;
  std::vector<std::string> layer_permissions;  // e.g. "event:listen"
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;  // "main" first, then "spotlight"
  UpdaterSettings updater;
};

struct AppContext {
  AppConfiguration config;
  EmbeddedAssetTable pages;
  std::optional<WindowIconImage> default_icon;
  PackageIdentity package;
  AccessTable access;
  std::string_view page_api_script;
};

AppContext build_app_context(EmbeddedAssetTable pages);

// Runs build_app_context on a new thread with a CONTEXT_THREAD_STACK stack and
// waits for it. Errors: "unable to create thread with 8MiB stack: ..." when the
// thread cannot be started; a text saying that building the generated context
// failed when it ends abnormally.
Result<AppContext> build_app_context_on_context_thread(EmbeddedAssetTable pages);

// The window definition of that label, or nullptr.
const WindowSpec* find_window(const AppConfiguration& config, std::string_view label);

// Whether `window` may call the program's own command `command` (every listed
// window may call every own command; whether the command exists is the
// dispatcher's matter).
bool own_command_granted(const AccessTable& access, std::string_view window);
// Whether `window` holds the layer permission `permission` ("event:listen").
bool layer_permission_granted(const AccessTable& access, std::string_view window, std::string_view permission);

// The default window icon: a dark rounded square, blue blocks in its lower left,
// a white magnifying glass in its upper right, transparent corners.
WindowIconImage default_window_icon();

}  // namespace vorlisk
