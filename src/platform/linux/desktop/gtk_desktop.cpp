// The desktop layer on GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator + X11.
//
// - Windows: one GtkWindow per definition holding a WebKitWebView; created (and
//   realised, so their monitor can be asked) before `setup` runs.
// - Pages: the program's URI scheme ("vorlisk://app/...") answered by
//   serve_page; one web context with its own data folder, so local storage
//   stays with the same origin from run to run. Navigation away from the scheme
//   is refused, and calls are taken only from pages of the scheme.
// - Page object: the start-up script is a user script at document start; calls
//   arrive as script messages {id, command, args} on the handler "vorlisk";
//   replies and events go back by evaluating __vorliskReply / __vorliskEvent.
// - Tray: an AppIndicator with a GtkMenu; the icon pixels are written as a PNG
//   into the user's private runtime folder, since the indicator takes icon
//   names (one file name, reused by every start and removed at the end).
// - Shortcut: XGrabKey on the root window, with and without Caps and Num Lock;
//   a grab that another client holds (BadAccess) is a failed registration.
//   Key repeats of a held shortcut are reported once.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib names a macro Status; the program's Status is meant below.
#undef Status

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/desktop.h"

namespace vorlisk {
namespace {

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::atomic<bool> g_x_error{false};
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_x_error.store(true);
  return 0;
}

class GtkDesktop final : public DesktopFramework {
 public:
  explicit GtkDesktop(DesktopSetup setup) : setup_(std::move(setup)) {}
  ~GtkDesktop() override;

  bool exists(std::string_view label) override { return window(label) != nullptr; }
  Status show(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    gtk_widget_show_all(GTK_WIDGET(w));
    return {};
  }
  Status hide(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  }
  Status unminimize(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    gtk_window_deiconify(w);
    return {};
  }
  Status set_focus(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    gtk_window_present(w);
    if (auto* v = view(label)) gtk_widget_grab_focus(GTK_WIDGET(v));
    return {};
  }
  Result<bool> is_visible(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  }
  Result<PixelSize> outer_size(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return PixelSize{width * scale, height * scale};
  }
  Result<std::optional<MonitorArea>> current_monitor(std::string_view label) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return std::optional<MonitorArea>();
    return area_of(gdk_display_get_monitor_at_window(gdk_display_get_default(), gw));
  }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return area_of(m);
  }
  Status set_position(std::string_view label, int32_t x, int32_t y) override {
    auto* w = window(label);
    if (!w) return make_error("no such window");
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, x / scale, y / scale);
    return {};
  }
  Status emit_all(std::string_view event, std::string_view payload_json) override {
    std::string script = "window.__vorliskEvent && window.__vorliskEvent(" + js_string(event) + ", " +
                         std::string(payload_json.empty() ? "null" : payload_json) + ");";
    for (auto& [label, win] : windows_) evaluate(win.view, script);
    return {};
  }

  Status post_to_main(std::function<void()> task) override {
    if (!running_.load()) return make_error("the event loop is not running");
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }
  Status register_shortcut(const Shortcut& s) override;
  Status build_tray(const TrayIconSpec& tray) override;
  Status set_tray_checked(std::string_view item_id, bool checked) override {
    auto it = check_items_.find(std::string(item_id));
    if (it == check_items_.end()) return make_error("no such check item");
    setting_check_ = true;
    gtk_check_menu_item_set_active(it->second, checked);
    setting_check_ = false;
    return {};
  }
  bool tray_shown() const override { return indicator_ != nullptr && tray_host_; }
  bool request_exit(int code) override {
    if (!running_.load() || exiting_) return running_.load();
    exiting_ = true;
    exit_code_ = code;
    if (setup_.callbacks.on_run_event) setup_.callbacks.on_run_event(RunEvent::ExitRequested);
    gtk_main_quit();
    return true;
  }
  int run() override;

  bool create_windows();

 private:
  struct Win {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  GtkWindow* window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.window;
  }
  WebKitWebView* view(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.view;
  }
  static std::optional<MonitorArea> area_of(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s};
  }
  static void evaluate(WebKitWebView* v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  bool from_own_scheme(WebKitWebView* v) const {
    const char* uri = webkit_web_view_get_uri(v);
    std::string prefix = setup_.scheme + "://";
    return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
  }
  void on_script_message(const std::string& label, WebKitWebView* v, JSCValue* message);
  static GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer self);

  DesktopSetup setup_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Win> windows_;
  AppIndicator* indicator_ = nullptr;
  // Whether the indicator is registered with a StatusNotifier watcher, as its
  // "connection-changed" signal last said.
  bool tray_host_ = false;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkCheckMenuItem*> check_items_;
  bool setting_check_ = false;
  std::atomic<bool> running_{false};
  bool exiting_ = false;
  int exit_code_ = 0;
  // The grabbed shortcut.
  Shortcut shortcut_;
  int key_code_ = 0;
  unsigned modifiers_ = 0;
  bool key_down_ = false;
  // The tray icon's PNG, one name in the user's private runtime folder that
  // every start reuses; removed when the event loop ends.
  std::string icon_file_;
  void remove_tray_icon_file();
};

GtkDesktop::~GtkDesktop() {
  for (auto& [label, win] : windows_) gtk_widget_destroy(GTK_WIDGET(win.window));
  remove_tray_icon_file();
}

void GtkDesktop::remove_tray_icon_file() {
  if (!icon_file_.empty()) ::unlink(icon_file_.c_str());
  icon_file_.clear();
}

bool GtkDesktop::create_windows() {
  // The web view's storage in the XDG data folder, its cache in the XDG cache
  // folder (as platform/app_paths.h names them; this module links none of it).
  const char* home = std::getenv("HOME");
  auto base = [home](const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && value[0] == '/' ? std::string(value) : std::string(home ? home : "/tmp") + fallback;
  };
  const std::string data = base("XDG_DATA_HOME", "/.local/share") + "/vorlisk/webview";
  const std::string cache = base("XDG_CACHE_HOME", "/.cache") + "/vorlisk/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(
      context_, setup_.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        auto* me = static_cast<GtkDesktop*>(self);
        SchemeResponse r = me->setup_.callbacks.serve_page(webkit_uri_scheme_request_get_uri(request));
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, setup_.scheme.c_str());

  for (const auto& spec : setup_.windows) {
    Win win;
    win.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* w = GTK_WIDGET(win.window);
    gtk_window_set_role(win.window, spec.label.c_str());
    gtk_window_set_title(win.window, spec.title ? spec.title->c_str() : "Vorlisk");
    gtk_window_set_default_size(win.window, spec.width, spec.height);
    if (spec.min_width || spec.min_height) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width.value_or(0);
      hints.min_height = spec.min_height.value_or(0);
      gtk_window_set_geometry_hints(win.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win.window, spec.resizable);
    gtk_window_set_decorated(win.window, spec.decorations);
    gtk_window_set_keep_above(win.window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win.window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win.window, spec.skip_taskbar);
    if (spec.center) gtk_window_set_position(win.window, GTK_WIN_POS_CENTER);
    // Without a compositor an alpha visual only paints black.
    bool see_through = spec.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w));
    if (see_through) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
      gtk_widget_set_app_paintable(w, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = setup_.start_script(spec.label);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // A window meant to be seen through cannot be without a compositor: its
    // page is told, so that it fills the window instead of leaving the see-
    // through parts to be painted in the view's own colour.
    if (spec.transparent && !see_through) {
      WebKitUserScript* opaque =
          webkit_user_script_new("window.vorliskOpaqueWindow = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, opaque);
      webkit_user_script_unref(opaque);
    }
    webkit_user_content_manager_register_script_message_handler(ucm, "vorlisk");
    win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            ucm, nullptr));
    g_object_unref(ucm);
    if (see_through) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(win.view, &clear);
    } else if (spec.transparent) {
      // Until the page paints: the dark of the panels these windows hold, never white.
      GdkRGBA dark{30 / 255.0, 33 / 255.0, 40 / 255.0, 1};
      webkit_web_view_set_background_color(win.view, &dark);
    }

    struct MessageCtx {
      GtkDesktop* self;
      std::string label;
      WebKitWebView* view;
    };
    auto* mctx = new MessageCtx{this, spec.label, win.view};
    g_signal_connect_data(
        ucm, "script-message-received::vorlisk",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
          auto* c = static_cast<MessageCtx*>(p);
          c->self->on_script_message(c->label, c->view, webkit_javascript_result_get_js_value(result));
        }),
        mctx, [](gpointer p, GClosure*) { delete static_cast<MessageCtx*>(p); }, GConnectFlags(0));
    // A right click opens the page's own menu under the pointer, where the
    // tooltip of what was clicked would stay on top of it until the pointer
    // moved: the tooltip goes with the click (the view sets it again when the
    // pointer reaches something else that has one).
    g_signal_connect(win.view, "button-press-event", G_CALLBACK(+[](GtkWidget* view, GdkEventButton* e, gpointer) -> gboolean {
                       if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_SECONDARY) {
                         gtk_widget_set_has_tooltip(view, FALSE);
                       }
                       return FALSE;
                     }),
                     nullptr);
    // Only pages of the program's scheme are loaded in these views.
    g_signal_connect(win.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                           type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                         return FALSE;
                       auto* action =
                           webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       std::string prefix = static_cast<GtkDesktop*>(self)->setup_.scheme + "://";
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                           std::strncmp(uri, prefix.c_str(), prefix.size()) == 0)
                         return FALSE;
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));

    struct CloseCtx {
      GtkDesktop* self;
      std::string label;
    };
    auto* cctx = new CloseCtx{this, spec.label};
    g_signal_connect_data(
        win.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
          auto* c = static_cast<CloseCtx*>(p);
          auto& cb = c->self->setup_.callbacks.on_close_requested;
          if (cb && cb(c->label)) return TRUE;
          c->self->windows_.erase(c->label);  // the window goes; it is gone for this run
          return FALSE;
        }),
        cctx, [](gpointer p, GClosure*) { delete static_cast<CloseCtx*>(p); }, GConnectFlags(0));

    std::string url = setup_.scheme + "://app/" + spec.url;
    webkit_web_view_load_uri(win.view, url.c_str());
    gtk_widget_realize(w);
    windows_[spec.label] = win;
    if (spec.visible) gtk_widget_show_all(w);
  }
  return true;
}

void GtkDesktop::on_script_message(const std::string& label, WebKitWebView* v, JSCValue* message) {
  // {id: N, command: NAME, args: JSON text}, as the page API sends it.
  if (!from_own_scheme(v) || !jsc_value_is_object(message)) return;
  auto& cb = setup_.callbacks.on_page_call;
  if (!cb) return;
  auto text_of = [&](const char* key) {
    JSCValue* field = jsc_value_object_get_property(message, key);
    std::string out;
    if (field && jsc_value_is_string(field)) {
      char* s = jsc_value_to_string(field);
      out = s ? s : "";
      g_free(s);
    }
    if (field) g_object_unref(field);
    return out;
  };
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  if (!id_value || !jsc_value_is_number(id_value)) {
    if (id_value) g_object_unref(id_value);
    return;
  }
  int32_t id = jsc_value_to_int32(id_value);
  g_object_unref(id_value);
  cb(label, text_of("command"), text_of("args"), [this, label, id](bool ok, std::string value) {
    // The reply may come from any thread.
    (void)post_to_main([this, label, id, ok, value = std::move(value)] {
      WebKitWebView* v = view(label);
      if (!v) return;
      std::string script = "window.__vorliskReply && window.__vorliskReply(" + std::to_string(id) + ", " +
                           (ok ? "true, " + (value.empty() ? std::string("null") : value) : "false, " + js_string(value)) +
                           ");";
      evaluate(v, script);
    });
  });
}

GdkFilterReturn GtkDesktop::key_filter(GdkXEvent* xevent, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkDesktop*>(p);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  if (static_cast<int>(ev->xkey.keycode) != self->key_code_) return GDK_FILTER_CONTINUE;
  auto& cb = self->setup_.callbacks.on_shortcut;
  // The key may be let go after the modifiers, so a release counts whatever
  // modifiers are still down.
  unsigned mods = ev->xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
  if (ev->type == KeyPress && mods != self->modifiers_) return GDK_FILTER_CONTINUE;
  if (ev->type == KeyRelease && !self->key_down_) return GDK_FILTER_CONTINUE;
  if (ev->type == KeyPress) {
    if (self->key_down_) return GDK_FILTER_REMOVE;  // a repeat of a held key
    self->key_down_ = true;
    if (cb) cb(self->shortcut_, ButtonState::Pressed);
  } else {
    self->key_down_ = false;
    if (cb) cb(self->shortcut_, ButtonState::Released);
  }
  return GDK_FILTER_REMOVE;
}

Status GtkDesktop::register_shortcut(const Shortcut& s) {
  GdkDisplay* gd = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gd)) return make_error("global shortcuts need an X11 display");
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  KeySym sym = s.key == "Space" ? XK_space : XStringToKeysym(s.key.c_str());
  if (sym == NoSymbol) return make_error("unknown key " + s.key);
  int code = XKeysymToKeycode(d, sym);
  if (code == 0) return make_error("no key code for " + s.key);
  unsigned mods = (s.ctrl ? ControlMask : 0) | (s.alt ? Mod1Mask : 0) | (s.shift ? ShiftMask : 0) |
                  (s.super ? Mod4Mask : 0);
  Window root = DefaultRootWindow(d);
  XSync(d, False);
  g_x_error.store(false);
  XErrorHandler old = XSetErrorHandler(on_x_error);
  const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned lock : locks) XGrabKey(d, code, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(old);
  if (g_x_error.load()) {
    for (unsigned lock : locks) XUngrabKey(d, code, mods | lock, root);
    XSync(d, False);
    return make_error("the key combination is held by another program");
  }
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  shortcut_ = s;
  key_code_ = code;
  modifiers_ = mods;
  gdk_window_add_filter(gdk_get_default_root_window(), key_filter, this);
  return {};
}

Status GtkDesktop::build_tray(const TrayIconSpec& tray) {
  std::string icon_name = "vorlisk-tray";
  if (!tray.rgba.empty() && tray.rgba.size() == static_cast<size_t>(tray.icon_width) * tray.icon_height * 4) {
    if (const std::string& folder = tray.icon_folder; !folder.empty()) {
      GdkPixbuf* pix = gdk_pixbuf_new_from_data(tray.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(tray.icon_width), static_cast<int>(tray.icon_height),
                                                static_cast<int>(tray.icon_width * 4), nullptr, nullptr);
      std::string png = folder + "/" + icon_name + ".png";
      std::string part = png + ".part";
      if (gdk_pixbuf_save(pix, part.c_str(), "png", nullptr, nullptr) && ::rename(part.c_str(), png.c_str()) == 0)
        icon_file_ = png;
      else
        ::unlink(part.c_str());
      g_object_unref(pix);
    }
  }
  // The icon by its absolute path: a theme path together with a title crashes
  // the indicator's fallback icon.
  std::string icon = icon_file_.empty() ? std::string("system-search") : icon_file_;
  indicator_ = app_indicator_new(tray.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return make_error("the tray icon could not be created");
  // The indicator registers with the session's StatusNotifier watcher on its
  // own time and says so, as it does when the watcher comes or goes.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected")) {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    tray_host_ = connected;
  }
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                     static_cast<GtkDesktop*>(p)->tray_host_ = connected;
                   }),
                   this);
  app_indicator_set_title(indicator_, tray.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  menu_ = gtk_menu_new();
  for (const auto& item : tray.menu) {
    GtkWidget* w = nullptr;
    if (item.kind == TrayItemKind::Separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.kind == TrayItemKind::Check) {
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      check_items_[item.id] = GTK_CHECK_MENU_ITEM(w);
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.kind != TrayItemKind::Separator) {
      struct ItemCtx {
        GtkDesktop* self;
        std::string id;
      };
      auto* ictx = new ItemCtx{this, item.id};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* c = static_cast<ItemCtx*>(p);
            if (c->self->setting_check_) return;
            if (c->self->setup_.callbacks.on_tray_menu) c->self->setup_.callbacks.on_tray_menu(c->id);
          }),
          ictx, [](gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  return {};
}

int GtkDesktop::run() {
  running_.store(true);
  // A session that ends (or a terminal's Ctrl+C) quits like the tray's Quit,
  // so the caches are saved.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer self) -> gboolean {
      static_cast<GtkDesktop*>(self)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  if (setup_.callbacks.setup) {
    Status ready = setup_.callbacks.setup();
    if (!ready) {
      running_.store(false);
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
      return 101;
    }
  }
  gtk_main();
  running_.store(false);
  if (setup_.callbacks.on_run_event) setup_.callbacks.on_run_event(RunEvent::Exit);
  // The process may end right after this without destructors.
  remove_tray_icon_file();
  return exit_code_;
}

}  // namespace

bool desktop_display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

Result<std::unique_ptr<DesktopFramework>> create_desktop_framework(DesktopSetup setup) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display");
  auto desktop = std::make_unique<GtkDesktop>(std::move(setup));
  desktop->create_windows();
  return std::unique_ptr<DesktopFramework>(std::move(desktop));
}

}  // namespace vorlisk
