// The task pool, the blocking pool and the application context behind AppHandle.
#include "app/runtime.h"

#include "app/monitor_body.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>


namespace vorlisk {

struct AppCore {
  explicit AppCore(AppOptions opts)
      : options(std::move(opts)),
        tasks(options.task_workers),
        blocking(options.blocking_threads) {}

  AppOptions options;
  AppState state;
  // Background threads hold handle copies, so this context outlives them; the
  // pools are destroyed (and joined) with the last handle.
  TaskPool tasks;
  BlockingPool blocking;
  std::mutex background_mutex;
  std::condition_variable background_done;
  size_t background_running = 0;
};

namespace {

// Joins every thread of a pool except the calling one, which is detached: the
// last handle of the application may be dropped on one of its own workers.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max<size_t>(2, n);
}

}  // namespace

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
};

TaskPool::TaskPool(size_t workers) : shared_(std::make_shared<Shared>()) {
  if (workers == 0) workers = default_workers();
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([s = shared_] { s->run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  join_all(threads_);
}

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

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
    threads = std::move(shared_->threads);
  }
  shared_->wake.notify_all();
  join_all(threads);
}

bool BlockingPool::post(std::function<void()> job) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return false;
  shared_->queue.push_back(std::move(job));
  if (shared_->idle >= shared_->queue.size()) {
    shared_->wake.notify_one();
  } else if (shared_->threads.size() < shared_->max_threads) {
    shared_->threads.emplace_back([s = shared_] { s->run(); });
  }
  return true;
}

size_t BlockingPool::thread_count() {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

AppHandle AppHandle::create(AppOptions options) {
  if (!options.sink) options.sink = std::make_shared<NullEventSink>();
  if (!options.monitor_body) options.monitor_body = make_volume_monitor_body();
  options.platform = complete_platform(std::move(options.platform));
  return AppHandle(std::make_shared<AppCore>(std::move(options)));
}

AppState& AppHandle::state() const { return ctx_->state; }
TaskPool& AppHandle::tasks() const { return ctx_->tasks; }
BlockingPool& AppHandle::blocking() const { return ctx_->blocking; }
const MonitorBody& AppHandle::monitor_body() const { return ctx_->options.monitor_body; }
const Platform& AppHandle::platform() const { return ctx_->options.platform; }
bool AppHandle::is_elevated() const { return ctx_->options.platform.is_elevated(); }
LineSink& AppHandle::lines() const { return *ctx_->options.platform.lines; }

Status AppHandle::emit_event(std::string_view event, std::string_view payload_json) const {
  return ctx_->options.sink->emit(event, payload_json);
}

void AppHandle::spawn_background(std::function<void(AppHandle)> body) const {
  {
    std::lock_guard lock(ctx_->background_mutex);
    ++ctx_->background_running;
  }
  AppHandle copy = *this;
  try {
    std::thread([copy = std::move(copy), body = std::move(body)]() mutable {
      body(copy);
      body = nullptr;  // what the body captured goes before the thread counts as ended
      {
        std::lock_guard lock(copy.ctx_->background_mutex);
        --copy.ctx_->background_running;
      }
      copy.ctx_->background_done.notify_all();
    }).detach();
  } catch (...) {
    {
      std::lock_guard lock(ctx_->background_mutex);
      --ctx_->background_running;
    }
    ctx_->background_done.notify_all();
    throw;
  }
}

void AppHandle::wait_background_threads() const {
  std::unique_lock lock(ctx_->background_mutex);
  ctx_->background_done.wait(lock, [this] { return ctx_->background_running == 0; });
}

}  // namespace vorlisk
