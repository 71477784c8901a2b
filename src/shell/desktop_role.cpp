// The desktop role: a list of named passes, run in order until one ends the
// start (DESKTOP_PASSES): the checks, the single instance, the application, the
// page-call route through the dispatcher, the tray and the hand-over hooks, the
// framework; after the event loop the process ends at once
// (run_the_event_loop_and_end).
#include "shell/desktop_role.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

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
#include "platform/user_environment.h"
#include "shell/desktop_context.h"
#include "shell/desktop_start.h"
#include "shell/hand_over.h"
#include "shell/login_choice.h"
#include "shell/main_window.h"
#include "shell/spotlight.h"
#include "shell/tray.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "shell/desktop_lines.h"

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

// What the passes of the start-up hand on to each other.
struct DesktopStart {
  DesktopStart(const std::vector<std::string>& a, ConsoleIo i, const std::shared_ptr<const Platform>& p,
               const DesktopRoleEnv& e)
      : args(a), io(i), platform(p), env(e) {}

  const std::vector<std::string>& args;
  ConsoleIo io;
  const std::shared_ptr<const Platform>& platform;
  const DesktopRoleEnv& env;

  std::optional<std::string> log_dir;
  std::shared_ptr<DesktopEventSink> sink = std::make_shared<DesktopEventSink>();
  // Later starts wait in the listener until the windows exist (see setup).
  std::unique_ptr<InstanceListener> instance;
  // Filled once the windows exist; on the application handle while they run.
  std::shared_ptr<DesktopContext> desk = std::make_shared<DesktopContext>();
  std::optional<AppHandle> app;
  std::shared_ptr<AppContext> ctx;
  DesktopSetup setup;
  std::shared_ptr<TrayActions> tray_actions = std::make_shared<TrayActions>();
  std::unique_ptr<DesktopFramework> desktop;
  DesktopFramework* fw = nullptr;  // set before the event loop runs; used on the main thread only
};

// A pass of the start-up: answers the process's exit code when the start ends
// there, nothing to go on.
using DesktopPass = std::optional<int> (*)(DesktopStart& s);

std::optional<int> refuse_without_command_table(DesktopStart& s) {
  if (s.env.commands) return std::nullopt;
  s.io.err << "the application cannot be built: no command table\n";
  return EXIT_DESKTOP_FAILED;
}

// An earlier version's settings, caches and log move to the XDG folders first.
std::optional<int> move_earlier_data_and_log_the_start(DesktopStart& s) {
  s.log_dir = s.platform->environment().app_state_dir();
  std::vector<std::string> moved =
      move_old_app_data(old_app_data_dir(), s.platform->environment().app_config_dir(), s.platform->environment().app_cache_dir(), s.log_dir,
                        webview_data_dir());
  append_app_log(s.log_dir, startup_log_text(s.args));
  for (const std::string& line : moved) append_app_log(s.log_dir, line);
  return std::nullopt;
}

std::optional<int> wait_for_an_exiting_predecessor(DesktopStart& s) {
  wait_for_predecessor(s.log_dir);
  return std::nullopt;
}

std::optional<int> refuse_without_display(DesktopStart& s) {
  if (desktop_display_available()) return std::nullopt;
  s.io.err << no_display_text(s.args.empty() ? "vorlisk" : s.args[0]) << s.env.usage;
  return EXIT_DESKTOP_FAILED;
}

// The desktop layer is a module of its own; without it this is a console build.
std::optional<int> refuse_without_desktop_module(DesktopStart& s) {
  Result<const DesktopModule*> module = desktop_module();
  if (module) return std::nullopt;
  s.io.err << desktop_unavailable_text(module.error()) << s.env.usage;
  return EXIT_DESKTOP_FAILED;
}

// The instance socket lives in the runtime folder; in one another account
// made (in /tmp, without XDG_RUNTIME_DIR) that account could start or stop
// instances for this user, so the desktop does not start there.
std::optional<int> refuse_a_shared_runtime_folder(DesktopStart& s) {
  Result<std::string> folder = private_runtime_folder();
  if (folder) return std::nullopt;
  s.io.err << folder.error() << ": the desktop application does not start there; remove it, or set "
              "XDG_RUNTIME_DIR to a folder of this account\n";
  return EXIT_DESKTOP_FAILED;
}

// Single instance: a second start hands its arguments over and ends.
std::optional<int> claim_the_single_instance(DesktopStart& s) {
  auto socket = instance_socket_path();
  if (!socket) return std::nullopt;
  InstanceMessage me{s.args, ""};
  if (auto cwd = s.platform->environment().environment_variable("PWD")) me.cwd = *cwd;
  auto claim = claim_single_instance(*socket, me, nullptr, current_user_id());
  if (claim && claim->handed_over) return 0;
  if (claim)
    s.instance = std::move(claim->listener);
  else
    s.io.err << "single instance: " << claim.error() << "\n";
  return std::nullopt;
}

std::optional<int> create_the_application(DesktopStart& s) {
  AppOptions options;
  options.sink = s.sink;
  options.platform = s.platform;
  options.monitor_body = s.env.monitor_body;
  follow_changes_as_the_program_does(options);
  // The update install's restart: the successor waits for this process, then
  // the exit handler runs as for a quit.
  set_desktop_hand_over(options, s.log_dir, [running = std::weak_ptr<DesktopContext>(s.desk)] {
    auto ctx = running.lock();
    if (!ctx || !ctx->framework) return;
    (void)ctx->framework->post_to_main([ctx] { (void)restart_app(ctx->relauncher); });
  });
  s.app = AppHandle::create(std::move(options));
  return std::nullopt;
}

std::optional<int> build_the_page_context(DesktopStart& s) {
  auto built = build_app_context_on_context_thread(EmbeddedAssetTable(builtin_pages()));
  if (!built) {
    s.io.err << built.error() << "\n";
    return EXIT_DESKTOP_FAILED;
  }
  s.ctx = std::make_shared<AppContext>(std::move(*built));
  return std::nullopt;
}

// The windows show the built-in pages, whose calls go through the dispatcher.
std::optional<int> route_pages_and_their_calls(DesktopStart& s) {
  DesktopSetup& setup = s.setup;
  setup.scheme = APP_SCHEME;
  for (const auto& w : s.ctx->config.windows) setup.windows.push_back(layer_spec(w));
  setup.start_script = [](std::string_view label) { return page_start_script("webkit", label); };
  auto& cb = setup.callbacks;
  cb.serve_page = [ctx = s.ctx](std::string_view url) {
    PageResponse r = resolve_page_request(ctx->pages, url);
    return SchemeResponse{r.status, r.mime, std::move(r.body)};
  };
  const CommandTable* commands = s.env.commands;
  PageCallObserver observer = s.env.observer;
  cb.on_page_call = [app = *s.app, ctx = s.ctx, commands, observer](std::string_view window, std::string_view command,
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
  return std::nullopt;
}

// Closing the main window, the global shortcut, the tray and the exit events.
std::optional<int> hook_windows_tray_and_exit(DesktopStart& s) {
  auto& cb = s.setup.callbacks;
  DesktopFramework*& fw = s.fw;
  cb.on_close_requested = [&fw](std::string_view label) {
    return on_main_window_close(*fw, label, fw->tray_shown(), [&fw] { fw->request_exit(0); });
  };
  cb.on_shortcut = [&fw](const Shortcut&, ButtonState state) { on_global_shortcut(*fw, state); };
  cb.on_tray_menu = [tray_actions = s.tray_actions](std::string_view id) { on_tray_menu(*tray_actions, id); };
  cb.on_tray_click = [tray_actions = s.tray_actions](const TrayClick& click) { on_tray_icon_event(*tray_actions, click); };
  cb.on_run_event = save_caches_once_on_exit(*s.app);
  return std::nullopt;
}

// The shortcut is registered on the main thread, from a background thread
// that waits for the answer.
void start_the_shortcut_registration(const AppHandle& app, DesktopFramework* f) {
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
        running.clock(), std::cerr);
  });
  if (!registering) std::cerr << "shortcut registration not started: " << registering.error() << std::endl;
}

Status build_the_tray(const AppHandle& app, const AppContext& ctx, TrayActions& tray_actions, DesktopFramework* f) {
  auto enabled = [app] { return read_login_choice(app.platform()).enabled; };
  tray_actions.toggle_spotlight = [f] { toggle_spotlight(*f); };
  tray_actions.bring_main_to_front = [f] { bring_main_to_front(*f); };
  tray_actions.request_exit = [f] { f->request_exit(0); };
  tray_actions.launch_at_login_enabled = enabled;
  tray_actions.set_launch_at_login = [app](bool on) { (void)choose_launch_at_login(app.platform(), on); };
  tray_actions.set_login_check = [f](bool on) { (void)f->set_tray_checked("sl_login", on); };
  TrayIconSpec tray;
  tray.id = std::string(TRAY_ID);
  tray.tooltip = std::string(TRAY_TOOLTIP);
  tray.menu = tray_menu_items(enabled());
  if (ctx.default_icon) {
    tray.rgba = ctx.default_icon->rgba;
    tray.icon_width = ctx.default_icon->width;
    tray.icon_height = ctx.default_icon->height;
    if (auto folder = private_runtime_folder()) tray.icon_folder = *folder;
  }
  return f->build_tray(tray);
}

// Once the windows exist: the cache restore, the shortcut, the login entry,
// the tray, the main window, and the starts that came meanwhile.
std::optional<int> hook_the_window_setup(DesktopStart& s) {
  DesktopFramework*& fw = s.fw;
  InstanceListener* second_starts = s.instance.get();
  s.setup.callbacks.setup = [&fw, app = *s.app, ctx = s.ctx, args = s.args, tray_actions = s.tray_actions,
                             log_dir = s.log_dir, second_starts]() -> Status {
    Status restoring = app.spawn_background([](AppHandle a) { restore_cached_indexes(a); });
    if (!restoring) std::cerr << "cache restore not started: " << restoring.error() << std::endl;
    DesktopFramework* f = fw;
    start_the_shortcut_registration(app, f);
    // Launch at login stays as the user chose it; an entry of an earlier
    // version that names another program is mended.
    if (auto mended = mend_login_entry(app.platform())) append_app_log(log_dir, *mended);
    if (Status t = build_the_tray(app, *ctx, *tray_actions, f); !t) return t;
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
  return std::nullopt;
}

std::optional<int> create_the_framework(DesktopStart& s) {
  auto created = create_desktop_framework(std::move(s.setup));
  if (!created) {
    s.io.err << fmt::format("the application cannot be built: {}\n", created.error());
    return EXIT_DESKTOP_FAILED;
  }
  s.desktop = std::move(*created);
  DesktopFramework* fw = s.fw = s.desktop.get();
  s.sink->attach(fw);
  s.desk->framework = fw;
  s.desk->relauncher.platform = s.platform;
  s.desk->relauncher.request_exit = [fw] { fw->request_exit(0); };
  s.desk->relauncher.pid = current_process_id();
  s.desk->relauncher.data_dir = s.log_dir;
  set_desktop_context(*s.app, s.desk);
  return std::nullopt;
}

// The start-up, in its order.
constexpr DesktopPass DESKTOP_PASSES[] = {
    refuse_without_command_table,   move_earlier_data_and_log_the_start, wait_for_an_exiting_predecessor,
    refuse_without_display,         refuse_without_desktop_module,       refuse_a_shared_runtime_folder,
    claim_the_single_instance,      create_the_application,              build_the_page_context,
    route_pages_and_their_calls,    hook_windows_tray_and_exit,          hook_the_window_setup,
    create_the_framework,
};

// Runs the event loop, then ends the process at once. The caches are saved
// (the exit events have run). Like a framework that ends the process after its
// event loop, end here: background jobs (a scan still running) must not meet
// the windows and statics being torn down.
[[noreturn]] void run_the_event_loop_and_end(DesktopStart& s) {
  int code = s.desktop->run();
  set_desktop_context(*s.app, nullptr);
  s.desk.reset();
  s.sink->attach(nullptr);
  s.io.out.flush();
  s.io.err.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int run_desktop_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& given,
                     const DesktopRoleEnv& env) {
  // The live changes get a line each only on a terminal (shell/desktop_lines.h).
  PlatformSeams seams = given->seams();
  seams.lines = std::make_shared<DesktopLineSink>(seams.lines, standard_error_is_terminal(), real_clock());
  const auto platform = std::make_shared<const Platform>(std::move(seams));
  DesktopStart start(args, io, platform, env);
  for (DesktopPass pass : DESKTOP_PASSES) {
    if (std::optional<int> code = pass(start)) return *code;
  }
  run_the_event_loop_and_end(start);
}

}  // namespace vorlisk
