// The values of the built-in configuration and the context thread.
#include "config/app_config.h"

#include <algorithm>
#include <exception>

#include "config/build_settings.h"
#include "config/page_api.h"
#include "platform/stack_thread.h"

namespace vorlisk {
namespace {

// Fields not set here keep the defaults of WindowSpec, so this window is visible, decorated and
// resizable as soon as it is created; the minimum size limits that resizing.
WindowSpec main_window_spec() {
  WindowSpec w;
  w.label = std::string(MAIN_WINDOW);
  w.url = "index.html";
  w.title = "Vorlisk";
  w.width = 1480;
  w.height = 940;
  w.min_width = 760;
  w.min_height = 560;
  return w;
}

// It is created hidden, so something else has to show it. The title stays unset, which means the
// layer's default title, and no minimum size is given because the window cannot be resized.
WindowSpec spotlight_window_spec() {
  WindowSpec w;
  w.label = std::string(SPOTLIGHT_WINDOW);
  w.url = "spotlight.html";
  w.width = 680;
  w.height = 460;
  w.center = true;
  w.resizable = false;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  return w;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

AppContext build_app_context(EmbeddedAssetTable pages) {
  AppContext ctx;
  ctx.config.product_name = "Vorlisk";
  ctx.config.version = "0.9.31";
  ctx.config.identifier = "com.belvane.vorlisk";
  ctx.config.windows = {main_window_spec(), spotlight_window_spec()};
  for (std::string_view endpoint : UPDATE_ENDPOINTS) ctx.config.updater.endpoints.emplace_back(endpoint);
  ctx.config.updater.pubkey = std::string(UPDATE_PUBKEY);
  ctx.pages = pages;
  ctx.default_icon = default_window_icon();
  ctx.package = PackageIdentity{"Vorlisk", "0.9.31",
                                "Vorlisk: a fast file search and a disk-space analyser, made by Belvane",
                                "vorlisk"};
  // These must be the same labels as in the window definitions above: a window whose label is
  // missing here is refused by both grant checks below.
  ctx.access.windows = {std::string(MAIN_WINDOW), std::string(SPOTLIGHT_WINDOW)};
  ctx.access.layer_permissions = {"event:listen", "event:unlisten"};
  ctx.page_api_script = PAGE_API_SCRIPT;
  return ctx;
}

Result<AppContext> build_app_context_on_context_thread(EmbeddedAssetTable pages) {
  // Both locals are written by the other thread through references, which works because the call
  // below waits for that thread to end. An empty `built` afterwards means that the build threw.
  std::optional<AppContext> built;
  std::string failure;
  Status started = run_on_thread_with_stack(CONTEXT_THREAD_STACK, [&] {
    // An exception does not reach the waiting thread by itself, so it is turned into text here and
    // reported after the wait.
    try {
      built = build_app_context(pages);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  // Checked before `built`: when the thread never started, `built` is empty too, but `failure`
  // holds no reason.
  if (!started) return make_error("unable to create thread with 8MiB stack: " + started.error());
  if (!built) return make_error("building the generated context failed: " + failure);
  return std::move(*built);
}

// The pointer refers to an element of `config.windows`, so it is valid only while that vector
// lives unchanged.
const WindowSpec* find_window(const AppConfiguration& config, std::string_view label) {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool own_command_granted(const AccessTable& access, std::string_view window) {
  return contains(access.windows, window);
}

// Both lists must match: "main" with "event:listen" is granted, while "main" with a permission not
// listed, or an unlisted window with "event:listen", is refused.
bool layer_permission_granted(const AccessTable& access, std::string_view window, std::string_view permission) {
  return contains(access.windows, window) && contains(access.layer_permissions, permission);
}

}  // namespace vorlisk
