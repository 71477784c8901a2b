// The desktop role: the framework set-up, the page-call route through the
// dispatcher, the tray and the hand-over hooks; after the event loop the process
// ends at once (see the end of run_desktop_role).
#include "shell/desktop_role.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

#include "config/app_config.h"
#include "config/page_api.h"
#include "app/app_log.h"
#include "app/dispatcher.h"
#include "app/restore.h"
#include "app/runtime.h"
#include "platform/desktop.h"
#include "platform/desktop_module.h"
#include "platform/instance_lock.h"
#include "platform/app_paths.h"
#include "platform/platform_info.h"
#include "shell/desktop_context.h"
#include "shell/desktop_start.h"
#include "shell/hand_over.h"
#include "shell/login_choice.h"
#include "shell/main_window.h"
#include "shell/spotlight.h"
#include "shell/tray.h"

namespace vorlisk {
namespace {

// Events of the runtime go to every page, delivered on the main thread.
class DesktopEventSink final : public EventSink {
 public:
  void attach(DesktopFramework* framework) {
    std::lock_guard lock(mutex_);
    framework_ = framework;
  }
  Status emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    if (!framework_) return make_error("no window is listening");
    DesktopFramework* f = framework_;
    return f->post_to_main([f, e = std::string(event), p = std::string(payload_json)] { (void)f->emit_all(e, p); });
  }

 private:
  std::mutex mutex_;
  DesktopFramework* framework_ = nullptr;
};

DesktopWindowSpec layer_spec(const WindowSpec& w) {
  DesktopWindowSpec s;
  s.label = w.label;
  s.url = w.url;
  s.title = w.title;
  s.width = w.width;
  s.height = w.height;
  s.min_width = w.min_width;
  s.min_height = w.min_height;
  s.center = w.center;
  s.resizable = w.resizable;
  s.visible = w.visible;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.always_on_top = w.always_on_top;
  s.skip_taskbar = w.skip_taskbar;
  return s;
}

}  // namespace

int run_desktop_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform,
                     const DesktopRoleEnv& env) {
  if (!env.commands) {
    io.err << "the application cannot be built: no command table\n";
    return EXIT_DESKTOP_FAILED;
  }
  const std::optional<std::string> log_dir = platform->app_state_dir();
  // An earlier version's settings, caches and log move to the XDG folders first.
  std::vector<std::string> moved =
      move_old_app_data(old_app_data_dir(), platform->app_config_dir(), platform->app_cache_dir(), log_dir,
                        webview_data_dir());
  append_app_log(log_dir, startup_log_text(args));
  for (const std::string& line : moved) append_app_log(log_dir, line);
  wait_for_predecessor(log_dir);
  if (!desktop_display_available()) {
    io.err << no_display_text(args.empty() ? "vorlisk" : args[0]) << env.usage;
    return EXIT_DESKTOP_FAILED;
  }
  // The desktop layer is a module of its own; without it this is a console build.
  if (Result<const DesktopModule*> module = desktop_module(); !module) {
    io.err << desktop_unavailable_text(module.error()) << env.usage;
    return EXIT_DESKTOP_FAILED;
  }

  // The instance socket lives in the runtime folder; in one another account
  // made (in /tmp, without XDG_RUNTIME_DIR) that account could start or stop
  // instances for this user, so the desktop does not start there.
  if (Result<std::string> folder = private_runtime_folder(); !folder) {
    io.err << folder.error() << ": the desktop application does not start there; remove it, or set "
              "XDG_RUNTIME_DIR to a folder of this account\n";
    return EXIT_DESKTOP_FAILED;
  }

  // Single instance: a second start hands its arguments over and ends.
  auto sink = std::make_shared<DesktopEventSink>();
  std::shared_ptr<DesktopFramework> framework_slot;
  // Later starts wait in the listener until the windows exist (see setup).
  std::unique_ptr<InstanceListener> instance;
  if (auto socket = instance_socket_path()) {
    InstanceMessage me{args, ""};
    if (auto cwd = platform->environment_variable("PWD")) me.cwd = *cwd;
    auto claim = claim_single_instance(*socket, me, nullptr, current_user_id());
    if (claim && claim->handed_over) return 0;
    if (claim)
      instance = std::move(claim->listener);
    else
      io.err << "single instance: " << claim.error() << "\n";
  }

  // Filled once the windows exist; on the application handle while they run.
  auto desk = std::make_shared<DesktopContext>();
  AppOptions options;
  options.sink = sink;
  options.platform = platform;
  options.monitor_body = env.monitor_body;
  options.folder_checks = true;
  // The update install's restart: the successor waits for this process, then
  // the exit handler runs as for a quit.
  set_desktop_hand_over(options, log_dir, [running = std::weak_ptr<DesktopContext>(desk)] {
    auto ctx = running.lock();
    if (!ctx || !ctx->framework) return;
    (void)ctx->framework->post_to_main([ctx] { (void)restart_app(ctx->relauncher); });
  });
  AppHandle app = AppHandle::create(std::move(options));

  auto built = build_app_context_on_context_thread(EmbeddedAssetTable(builtin_pages()));
  if (!built) {
    io.err << built.error() << "\n";
    return EXIT_DESKTOP_FAILED;
  }
  auto ctx = std::make_shared<AppContext>(std::move(*built));
  DesktopFramework* fw = nullptr;  // set before the event loop runs; used on the main thread only

  DesktopSetup setup;
  setup.scheme = APP_SCHEME;
  for (const auto& w : ctx->config.windows) setup.windows.push_back(layer_spec(w));
  setup.start_script = [](std::string_view label) { return page_start_script("webkit", label); };
  auto& cb = setup.callbacks;
  cb.serve_page = [ctx](std::string_view url) {
    PageResponse r = resolve_page_request(ctx->pages, url);
    return SchemeResponse{r.status, r.mime, std::move(r.body)};
  };
  const CommandTable* commands = env.commands;
  PageCallObserver observer = env.observer;
  cb.on_page_call = [app, ctx, commands, observer](std::string_view window, std::string_view command,
                                         std::string_view args_json, std::function<void(bool, std::string)> sent) {
    if (observer.on_call) observer.on_call(window, command);
    auto reply = [observer, sent, w = std::string(window), c = std::string(command)](bool ok, std::string value) {
      if (observer.on_reply) observer.on_reply(w, c, ok);
      sent(ok, std::move(value));
    };
    if (!own_command_granted(ctx->access, window)) return reply(false, fmt::format("window {} may not call commands", window));
    auto parsed = args_json.empty() ? Result<CommandArgs>(CommandArgs()) : CommandArgs::parse(args_json);
    if (!parsed) return reply(false, parsed.error());
    std::string name(command);
    bool handled = invoke_handler(app, *commands, window, name, std::move(*parsed), [reply](CommandReply r) {
      if (r.ok())
        reply(true, std::move(*r));
      else
        reply(false, r.error());
    });
    if (!handled) reply(false, command_not_found_text(name));
  };
  cb.on_close_requested = [&fw](std::string_view label) { return on_main_window_close(*fw, label); };
  cb.on_shortcut = [&fw](const Shortcut&, ButtonState state) { on_global_shortcut(*fw, state); };
  auto tray_actions = std::make_shared<TrayActions>();
  cb.on_tray_menu = [tray_actions](std::string_view id) { on_tray_menu(*tray_actions, id); };
  cb.on_tray_click = [tray_actions](const TrayClick& click) { on_tray_icon_event(*tray_actions, click); };
  cb.on_run_event = [app](RunEvent e) { save_caches_on_exit(app, e); };
  InstanceListener* second_starts = instance.get();
  cb.setup = [&fw, app, ctx, args, tray_actions, log_dir, second_starts]() -> Status {
    Status restoring = app.spawn_background([](AppHandle a) { restore_cached_indexes(a); });
    if (!restoring) std::cerr << "cache restore not started: " << restoring.error() << std::endl;
    DesktopFramework* f = fw;
    Status registering = app.spawn_background([f](AppHandle running) {
      shortcut_registrar(
          [f]() -> Result<RegisterOutcome> {
            auto done = std::make_shared<std::promise<Status>>();
            auto outcome = done->get_future();
            Status posted = f->post_to_main([f, done] { done->set_value(f->register_shortcut(quick_search_shortcut())); });
            if (!posted) return std::move(posted).take_error();
            try {
              return RegisterOutcome(outcome.get());
            } catch (const std::future_error&) {
              return RegisterOutcome();
            }
          },
          running.platform(), std::cerr);
    });
    if (!registering) std::cerr << "shortcut registration not started: " << registering.error() << std::endl;
    // Launch at login stays as the user chose it; an entry of an earlier
    // version that names another program is mended.
    if (auto mended = mend_login_entry(app.platform())) append_app_log(log_dir, *mended);
    auto enabled = [app] { return read_login_choice(app.platform()).enabled; };
    tray_actions->toggle_spotlight = [f] { toggle_spotlight(*f); };
    tray_actions->bring_main_to_front = [f] { bring_main_to_front(*f); };
    tray_actions->request_exit = [f] { f->request_exit(0); };
    tray_actions->launch_at_login_enabled = enabled;
    tray_actions->set_launch_at_login = [app](bool on) { (void)choose_launch_at_login(app.platform(), on); };
    tray_actions->set_login_check = [f](bool on) { (void)f->set_tray_checked("sl_login", on); };
    TrayIconSpec tray;
    tray.id = std::string(TRAY_ID);
    tray.tooltip = std::string(TRAY_TOOLTIP);
    tray.menu = tray_menu_items(enabled());
    if (ctx->default_icon) {
      tray.rgba = ctx->default_icon->rgba;
      tray.icon_width = ctx->default_icon->width;
      tray.icon_height = ctx->default_icon->height;
      if (auto folder = private_runtime_folder()) tray.icon_folder = *folder;
    }
    if (Status t = f->build_tray(tray); !t) return t;
    show_main_at_start(*f, args);
    // The windows exist and the event loop takes posted tasks: the starts
    // that came meanwhile, and every later one, front them now.
    if (second_starts)
      second_starts->set_handler([f, log_dir](InstanceMessage m) {
        (void)f->post_to_main([f, log_dir, m = std::move(m)] {
          on_second_instance(*f, m.args, [log_dir](std::string_view line) { append_app_log(log_dir, line); });
        });
      });
    return {};
  };

  auto created = create_desktop_framework(std::move(setup));
  if (!created) {
    io.err << fmt::format("the application cannot be built: {}\n", created.error());
    return EXIT_DESKTOP_FAILED;
  }
  std::unique_ptr<DesktopFramework> desktop = std::move(*created);
  fw = desktop.get();
  sink->attach(fw);
  desk->framework = fw;
  desk->relauncher.platform = platform;
  desk->relauncher.request_exit = [fw] { fw->request_exit(0); };
  desk->relauncher.pid = current_process_id();
  desk->relauncher.data_dir = log_dir;
  set_desktop_context(app, desk);

  int code = desktop->run();
  // The caches are saved (the exit events have run). Like a framework that ends
  // the process after its event loop, end here: background jobs (a scan still
  // running) must not meet the windows and statics being torn down.
  set_desktop_context(app, nullptr);
  desk.reset();
  sink->attach(nullptr);
  io.out.flush();
  io.err.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vorlisk
