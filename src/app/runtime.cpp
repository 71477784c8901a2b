// The task pool, the blocking pool and the application context behind AppHandle.
#include "app/runtime.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/worker_start.h"
#include "platform/desktop_session.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"


namespace vorlisk {

// Supplies the threads and the shared context that the application's commands run on. Copies of an
// AppHandle share one AppCore, which goes away with the last copy. The task pool feeds one queue
// to a fixed set of workers; a worker that enters an AwaitScope, as BlockingPool::run makes it do,
// may be replaced by a spare until it is back. The blocking pool adds threads on demand up to its
// limit. Background threads are detached and counted, so waiting for them means waiting for the
// count to reach zero.
struct AppCore {
  explicit AppCore(AppOptions opts)
      : options(std::move(opts)),
        tasks(options.task_workers),
        blocking(options.blocking_threads) {}

  // Must stay the first member: members are built in declaration order, and both pools take their
  // sizes from it.
  AppOptions options;
  AppState state;
  // Background threads hold handle copies, so this context outlives them; the
  // pools are destroyed (and joined) with the last handle.
  TaskPool tasks;
  // Both pools are declared after `state` and so are destroyed before it; jobs that finish while a
  // pool joins its threads still find the state alive.
  BlockingPool blocking;
  std::mutex background_mutex;
  std::condition_variable background_done;
  size_t background_running = 0;
  std::mutex desktop_mutex;
  std::shared_ptr<RunningDesktop> desktop;
};

namespace {

// Joins every thread of a pool except the calling one, which is detached: the
// last handle of the application may be dropped on one of its own workers.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so it is let go and runs on to the end of its loop.
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t default_workers() {
  // May be 0 when the count is unknown; the floor then gives 2, while 8 processors give 8.
  unsigned n = std::thread::hardware_concurrency();
  return std::max<size_t>(2, n);
}

}  // namespace

// The queue and counters, all guarded by `mutex`. Shared ownership from `this` lets an AwaitScope
// turn the raw thread-local pointer into a reference that keeps the pool's state alive.
struct TaskPool::Shared : std::enable_shared_from_this<TaskPool::Shared> {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  size_t target = 0;    // the pool's worker count
  // With a target of 4, a waiting worker lowers this to 3 and a spare raises it to 4. The worker's
  // return makes it 5, above the target, so one spare retires and it is 4 again.
  size_t runnable = 0;  // threads not waiting in an AwaitScope, spares included
  std::vector<std::thread> spares;
  std::vector<std::thread::id> retired;  // spares that have ended, to be joined

  void run(bool spare);

  // Joins the spares that have retired; under the lock (they no longer take it).
  void reap_retired() {
    for (std::thread::id id : retired) {
      auto it = std::find_if(spares.begin(), spares.end(), [id](const std::thread& t) { return t.get_id() == id; });
      // The destructor may already have moved the spares out to join them itself; such an id is
      // skipped.
      if (it == spares.end()) continue;
      it->join();
      spares.erase(it);
    }
    retired.clear();
  }
};

namespace {
// The pool whose worker the calling thread is, if any.
thread_local TaskPool::Shared* t_current_pool = nullptr;
}  // namespace

void TaskPool::Shared::run(bool spare) {
  t_current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex);
      // Only a spare wakes for a surplus of threads; a regular worker sleeps until there is a job
      // or the pool stops.
      wake.wait(lock, [&] { return stopping || !queue.empty() || (spare && runnable > target); });
      if (spare && runnable > target && !stopping) {
        // Lowered under the same lock as the test, so one returning worker retires one spare and
        // not several.
        --runnable;
        retired.push_back(std::this_thread::get_id());
        return;
      }
      // Reached with an empty queue only when stopping, so jobs queued before the stop are still
      // run.
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job();
  }
}

TaskPool::AwaitScope::AwaitScope() {
  if (!t_current_pool) return;
  pool_ = t_current_pool->shared_from_this();
  std::lock_guard lock(pool_->mutex);
  --pool_->runnable;
  pool_->reap_retired();
  // No spare is needed when enough threads can run, for example when an earlier spare has not
  // retired yet.
  if (pool_->runnable >= pool_->target || pool_->stopping) return;
  std::thread spare;
  // The new thread blocks on the mutex until this constructor is done, by which time it is listed
  // and counted. If the start fails, the pool goes on with one thread fewer during the wait.
  if (start_thread(spare, [s = pool_] { s->run(/*spare=*/true); }).ok()) {
    pool_->spares.push_back(std::move(spare));
    ++pool_->runnable;
  }
}

TaskPool::AwaitScope::~AwaitScope() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->runnable;
  }
  // Waking a single thread could pick a regular worker, which would go back to sleep while the
  // surplus spare stayed.
  pool_->wake.notify_all();  // a spare may retire now
}

TaskPool::TaskPool(size_t workers) : shared_(std::make_shared<Shared>()) {
  if (workers == 0) workers = default_workers();
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    std::thread worker;
    if (!start_thread(worker, [s = shared_] { s->run(/*spare=*/false); }).ok()) break;
    threads_.push_back(std::move(worker));
  }
  std::lock_guard lock(shared_->mutex);
  // Set to the number that really started: if 8 were asked for and the sixth failed, the target is
  // 5.
  shared_->target = threads_.size();
  shared_->runnable = threads_.size();
}

// Workers are joined before the spares are collected, because a worker finishing its last jobs
// still uses the list of spares. The joins run without the mutex, which the ending threads need.
TaskPool::~TaskPool() {
  std::vector<std::thread> spares;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  join_all(threads_);
  {
    std::lock_guard lock(shared_->mutex);
    spares = std::move(shared_->spares);
  }
  join_all(spares);
}

void TaskPool::post(std::function<void()> job) {
  // Not one worker could be started: the poster runs the job itself.
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

// State shared by the pool and its threads, guarded by `mutex`. Each thread holds the lock except
// while it waits or runs a job.
struct BlockingPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t max_threads = 1;
  bool stopping = false;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      // An empty queue after the wait means the pool is stopping; otherwise the thread goes on
      // until the queued jobs are done.
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = std::max<size_t>(1, max_threads);
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Taken out under the lock so that the joins can run without it. Once `stopping` is set,
    // `post` refuses jobs and adds no more threads.
    threads = std::move(shared_->threads);
  }
  shared_->wake.notify_all();
  join_all(threads);
}

bool BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return false;
  shared_->queue.push_back(std::move(job));
  // Compares with the queue length, not with zero, since a notified thread counts as idle until it
  // wakes. With one idle thread and two queued jobs, 1 >= 2 fails and a second thread is started.
  // At the limit, or when a start fails while other threads exist, the job stays queued for the
  // next free thread.
  if (shared_->idle >= shared_->queue.size()) {
    shared_->wake.notify_one();
  } else if (shared_->threads.size() < shared_->max_threads) {
    std::thread thread;
    if (start_thread(thread, [s = shared_] { s->run(); }).ok()) {
      shared_->threads.push_back(std::move(thread));
    } else if (shared_->threads.empty()) {
      // Not one thread for blocking jobs: the poster runs this one itself.
      std::function<void()> own = std::move(shared_->queue.back());
      shared_->queue.pop_back();
      // The lock was held since the push, so the job taken back is this one. It is released before
      // the job runs, as the job may itself post to this pool.
      lock.unlock();
      own();
    }
  }
  return true;
}

size_t BlockingPool::thread_count() {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

// Fills each empty option before the context is built, because the accessors use the sink,
// platform, clock and settings without testing for null.
AppHandle AppHandle::create(AppOptions options) {
  if (!options.sink) options.sink = std::make_shared<NullEventSink>();
  if (!options.monitor_body) options.monitor_body = [](AppHandle, MonitorStart) {};
  if (!options.platform) options.platform = real_platform();
  if (!options.clock) options.clock = real_clock();
  if (!options.settings) {
    // Needs the platform default set above. The lambda holds its own reference, so the store can
    // ask for the folder as long as it lives.
    options.settings = std::make_shared<SettingsStore>([platform = options.platform] { return platform->environment().app_config_dir(); });
  }
  if (!options.mark_shutdown) options.mark_shutdown = [] {};
  if (!options.restart_app) options.restart_app = [] {};
  if (!options.exit_for_installer)
    options.exit_for_installer = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  return AppHandle(std::make_shared<AppCore>(std::move(options)));
}

AppState& AppHandle::state() const { return ctx_->state; }
TaskPool& AppHandle::tasks() const { return ctx_->tasks; }
BlockingPool& AppHandle::blocking() const { return ctx_->blocking; }
const MonitorBody& AppHandle::monitor_body() const { return ctx_->options.monitor_body; }
void follow_changes_as_the_program_does(AppOptions& options) {
  options.folder_checks = true;
  options.folder_feed = true;
}

bool AppHandle::folder_checks() const { return ctx_->options.folder_checks; }
bool AppHandle::folder_feed() const { return ctx_->options.folder_feed; }
const Platform& AppHandle::platform() const { return *ctx_->options.platform; }
const std::shared_ptr<const Platform>& AppHandle::shared_platform() const { return ctx_->options.platform; }
const Clock& AppHandle::clock() const { return *ctx_->options.clock; }
const std::shared_ptr<const Clock>& AppHandle::shared_clock() const { return ctx_->options.clock; }
SettingsStore& AppHandle::settings() const { return *ctx_->options.settings; }
ExcludeReader AppHandle::exclude_reader() const {
  return [store = ctx_->options.settings] { return store->read_excludes(); };
}
bool AppHandle::is_elevated() const { return ctx_->options.platform->environment().is_elevated(); }
LineSink& AppHandle::lines() const { return ctx_->options.platform->lines(); }
ProcessStarter& AppHandle::process_starter() const { return ctx_->options.platform->processes().process_starter(); }
FileManagerBus& AppHandle::file_manager() const { return ctx_->options.platform->desktop().file_manager(); }
HttpClient& AppHandle::http_client() const { return ctx_->options.platform->http_client(); }
const AppOptions& AppHandle::options() const { return ctx_->options; }

void AppHandle::set_desktop(std::shared_ptr<RunningDesktop> desktop) const {
  std::lock_guard lock(ctx_->desktop_mutex);
  ctx_->desktop = std::move(desktop);
}

std::shared_ptr<RunningDesktop> AppHandle::desktop() const {
  std::lock_guard lock(ctx_->desktop_mutex);
  // Returns an owning copy, so the caller's desktop object stays alive even if the handle's
  // pointer is cleared right after.
  return ctx_->desktop;
}

Status AppHandle::emit_event(std::string_view event, std::string_view payload_json) const {
  return ctx_->options.sink->emit(event, payload_json);
}

Status AppHandle::spawn_background(std::function<void(AppHandle)> body) const {
  {
    std::lock_guard lock(ctx_->background_mutex);
    // Counted before the thread starts, so a wait that begins right after this call cannot miss
    // it; a failed start takes the count back below.
    ++ctx_->background_running;
  }
  // Shared, so that the thread's captures are whole even when its start fails.
  auto shared_body = std::make_shared<std::function<void(AppHandle)>>(std::move(body));
  AppHandle copy = *this;
  std::thread thread;
  Status started = start_thread(thread, [copy, shared_body]() mutable {
    (*shared_body)(copy);
    *shared_body = nullptr;  // what the body captured goes before the thread counts as ended
    {
      std::lock_guard lock(copy.ctx_->background_mutex);
      --copy.ctx_->background_running;
    }
    // The thread's own handle copy still holds the context here, so the condition variable exists
    // even if every other handle is gone.
    copy.ctx_->background_done.notify_all();
  });
  if (started.ok()) {
    thread.detach();
    return started;
  }
  {
    std::lock_guard lock(ctx_->background_mutex);
    --ctx_->background_running;
  }
  ctx_->background_done.notify_all();
  return started;
}

// A thread started by a background body is counted before its parent's count drops: 1, then 2,
// then 1 when the parent ends, so zero is not seen in between. A background body must not call
// this, as its own count would keep it waiting.
void AppHandle::wait_background_threads() const {
  std::unique_lock lock(ctx_->background_mutex);
  ctx_->background_done.wait(lock, [this] { return ctx_->background_running == 0; });
}

}  // namespace vorlisk
