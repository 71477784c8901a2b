// The runtime that the commands run on, and the application handle.
//
// - TaskPool: a fixed set of worker threads on which the asynchronous commands
//   run as tasks.
// - BlockingPool: a separate pool, grown on demand, for long blocking jobs (scans,
//   content search, audit, helper install), so that such a job never occupies a
//   task worker; the task only awaits the job's outcome.
// - EventSink: where events to the pages go (name + JSON payload text); the
//   desktop windows implement it, tests record.
// - AppHandle: a copyable handle of the running application that gives AppState,
//   event emission, both pools and the platform. Every
//   background thread receives its own copy; the application lives while any
//   copy is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/line_sink.h"
#include "common/result.h"
#include "app/app_state.h"
#include "index/excludes.h"
#include "index/volume_map.h"
#include "platform/platform.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/http_client.h"
#include "platform/process_start.h"
#include "settings/settings_store.h"

namespace vorlisk {

// Receives every event sent to the pages. Implementations are thread-safe.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is a complete JSON value.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
};

// A sink that drops every event (no window listens).
class NullEventSink final : public EventSink {
 public:
  Status emit(std::string_view, std::string_view) override { return {}; }
};

// A fixed set of worker threads running queued jobs in submission order.
// The destructor runs the jobs already queued, then joins the workers (a worker
// that destroys its own pool detaches itself instead). A worker that waits for a
// blocking job (AwaitScope) is replaced by a spare thread for the wait, so as
// many workers as the pool has stay free for other tasks; the spare retires when
// the waiting worker is back. Without any thread, a job runs on the poster.
class TaskPool {
 public:
  explicit TaskPool(size_t workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> job);
  size_t worker_count() const { return threads_.size(); }

  struct Shared;

  // Marks the calling thread, when it is a worker of some pool, as waiting for
  // the scope's life (nothing on other threads).
  class AwaitScope {
   public:
    AwaitScope();
    ~AwaitScope();
    AwaitScope(const AwaitScope&) = delete;
    AwaitScope& operator=(const AwaitScope&) = delete;

   private:
    std::shared_ptr<Shared> pool_;
  };

  // Runs `fn` on a worker; the future carries its result (or its exception).
  template <class Fn>
  auto spawn(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }


 private:
  // Workers hold the queue by shared ownership, so one that outlives the pool
  // (it dropped the last application handle itself) finds it still there.
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// Threads for blocking jobs: an idle thread takes the next job, a new thread is
// started when none is idle (up to `max_threads`, beyond which jobs wait their
// turn). Threads stay for the pool's life.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Submits `fn` and waits for its outcome: its value, or a failure text when it
  // ended abnormally (threw) or the pool shut down before running it.
  template <class Fn>
  auto run(Fn fn) -> Result<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    if (!post([task] { (*task)(); })) return make_error("blocking pool is shut down");
    TaskPool::AwaitScope awaiting;
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return Result<void>();
      } else {
        return Result<R>(future.get());
      }
    } catch (const std::future_error&) {
      return make_error("job was cancelled");
    } catch (const std::exception& e) {
      return make_error(e.what());
    } catch (...) {
      return make_error("job ended abnormally");
    }
  }

  // Queues a job; false once the pool is shutting down (the job is dropped).
  bool post(std::function<void()> job);
  size_t thread_count();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class AppHandle;

// What `start_volume_monitor` hands to the monitor body.
struct MonitorStart {
  SharedFlag stop;       // raised when the monitor is to end
  uint64_t journal_id = 0;
  uint64_t start_usn = 0;
  char32_t letter = 0;   // drive letter, upper case
  VolumeId vol = 0;
  std::string folder_root;              // a folder location's root: its file system's change feed
  std::shared_ptr<LiveReport> live;      // where the monitor reports its mode
  // For a folder location: run once its feed's mark is in place and before the
  // feed's copy of the index is made (changes made meanwhile wait in the feed).
  std::function<void(const AppHandle&, SharedFlag stop)> bring_current;
  // A folder location restored from its cache (announced "index-current" once current).
  bool restored = false;
};

// The body of one live-monitoring thread. It returns when its stop flag is raised,
// when its volume is gone, or on its own failure (after logging it).
using MonitorBody = std::function<void(AppHandle, MonitorStart)>;

// What the application is built with. Empty functions take the defaults noted.
struct AppOptions {
  std::shared_ptr<EventSink> sink;   // default: NullEventSink
  size_t task_workers = 0;           // default: logical processors (at least 2)
  size_t blocking_threads = 64;
  // default: none, a started monitor ends at once; the program passes the
  // journal monitor (make_volume_monitor_body, monitor/commands).
  MonitorBody monitor_body;
  // Whether folder locations are kept current by rounds over their folders
  // (app/folder_live.h). Default: off, so that a test's threads end with it;
  // the program turns it on.
  bool folder_checks = false;
  // Whether folder locations follow their file system's change feed where this
  // process may mark one (as root); where they do not, the folder checks keep
  // them current. Default: off, as folder_checks; the program turns it on.
  bool folder_feed = false;
  // The operating system as the application sees it: its data folder, lines,
  // file access, programs started for the pages (opener, installer), the
  // desktop's file manager, HTTP for the update feed. Default: real_platform().
  // Tests hand in a LinuxPlatform with a member overridden, e.g. either
  // elevation answer (CI runs as root).
  std::shared_ptr<const Platform> platform;
  // The clock of the commands, the monitors and the scans. Default: real_clock().
  std::shared_ptr<const Clock> clock;
  // The settings (excludes, keeper rules); default: the settings file of the
  // platform's data folder.
  std::shared_ptr<SettingsStore> settings;
  // The update feed addresses and key; empty: the build settings.
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  // The hand-over of the desktop role: marking the shutdown for a successor and
  // restarting the application. Default: nothing (no desktop role runs).
  std::function<void()> mark_shutdown;
  std::function<void()> restart_app;
  // Ends the process once an update's installer has started; default: flushes
  // standard output and error and ends with exit code 0 without the exit handler.
  std::function<void()> exit_for_installer;
};

// Folder locations kept current as the program keeps them: the change feed
// where this process may follow one, the folder checks elsewhere. Every role
// that serves the pages (the desktop, the test host) calls it, so what the
// tests drive follows changes as what users run does.
void follow_changes_as_the_program_does(AppOptions& options);

// The running desktop application as the commands see it: the desktop role
// (shell/desktop_context.h) derives its context from this and puts it on the
// handle for as long as its event loop runs.
struct RunningDesktop {
  virtual ~RunningDesktop() = default;
};

struct AppCore;

class AppHandle {
 public:
  // Builds the application context: AppState, both pools, the sink.
  static AppHandle create(AppOptions options = {});

  AppState& state() const;
  TaskPool& tasks() const;
  BlockingPool& blocking() const;
  const MonitorBody& monitor_body() const;
  bool folder_checks() const;
  bool folder_feed() const;
  const Platform& platform() const;
  // The same platform, held: for work that may outlive the caller's reference.
  const std::shared_ptr<const Platform>& shared_platform() const;
  const Clock& clock() const;
  const std::shared_ptr<const Clock>& shared_clock() const;
  SettingsStore& settings() const;
  // Reads the settings' exclude list; the reader keeps the store alive.
  ExcludeReader exclude_reader() const;
  bool is_elevated() const;
  // The platform's line sink, process starter, file manager and HTTP client.
  LineSink& lines() const;
  ProcessStarter& process_starter() const;
  FileManagerBus& file_manager() const;
  HttpClient& http_client() const;
  // The options as given (with the defaults filled in).
  const AppOptions& options() const;

  // The running desktop application: set by the desktop role before its event
  // loop runs and cleared afterwards, null in every other role. Any thread.
  void set_desktop(std::shared_ptr<RunningDesktop> desktop) const;
  std::shared_ptr<RunningDesktop> desktop() const;

  // Sends an event to every page.
  Status emit_event(std::string_view event, std::string_view payload_json) const;

  // Starts a detached thread (default stack size) that runs `body` with its own
  // copy of this handle. Counted, so that tests and shutdown can wait for every
  // such thread with `wait_background_threads`. The refusal's text when no
  // thread can be started (`body` has not run then).
  [[nodiscard]] Status spawn_background(std::function<void(AppHandle)> body) const;
  // Waits until every thread started by `spawn_background` has ended, including
  // those that such threads start meanwhile.
  void wait_background_threads() const;

 private:
  explicit AppHandle(std::shared_ptr<AppCore> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<AppCore> ctx_;
};

inline AppState& app_state_of(const AppHandle& app) { return app.state(); }
inline Status emit_event(const AppHandle& app, std::string_view event, std::string_view payload_json) {
  return app.emit_event(event, payload_json);
}

}  // namespace vorlisk
