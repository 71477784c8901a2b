/*
 * Runs a batch of numbered tasks on the calling thread and the pool's helpers. run() publishes a
 * stack-allocated Batch under lock_ and wakes the helpers; everyone then claims indexes from the
 * batch's atomic counter. The caller withdraws the batch and waits for working_ to reach zero,
 * because the batch dies when run() returns.
 */
#include "index/worker_pool.h"

#include "common/worker_start.h"

namespace vorlisk {

namespace {
// One caller and seven pool threads: the most workers of a phase or an evaluation.
constexpr unsigned SHARED_HELPERS = 7;
}  // namespace

void WorkerPool::Batch::work() {
  // Atomicity alone makes each index unique; lock_ already orders the batch's publication. With
  // count 3, claims 0, 1 and 2 run, and a claim of 3 ends that worker's loop.
  for (unsigned k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) (*task)(k);
}

WorkerPool::WorkerPool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    std::thread t;
    if (!start_thread(t, [this] { helper_loop(); }).ok()) break;
    threads_.push_back(std::move(t));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(SHARED_HELPERS);
  return pool;
}

void WorkerPool::run(unsigned count, const std::function<void(unsigned)>& task) {
  if (count == 0) return;
  // The exchange comes last, so an inline run for the first two reasons never takes the flag.
  if (count == 1 || threads_.empty() || in_use_.exchange(true, std::memory_order_acquire)) {
    for (unsigned k = 0; k < count; ++k) task(k);
    return;
  }
  Batch batch;
  batch.task = &task;
  batch.count = count;
  {
    std::lock_guard lock(lock_);
    batch_ = &batch;
    ++generation_;
  }
  wake_.notify_all();
  batch.work();
  {
    // Withdrawn first, so that a helper that wakes from now on leaves it alone.
    std::unique_lock lock(lock_);
    batch_ = nullptr;
    idle_.wait(lock, [this] { return working_ == 0; });
  }
  in_use_.store(false, std::memory_order_release);
}

void WorkerPool::helper_loop() {
  uint64_t seen = 0;
  std::unique_lock lock(lock_);
  for (;;) {
    // Comparing generations keeps a helper from re-entering a batch it has finished while batch_
    // is still set.
    wake_.wait(lock, [&] { return stopping_ || (batch_ && generation_ != seen); });
    if (stopping_) return;
    seen = generation_;
    Batch* batch = batch_;
    ++working_;
    lock.unlock();
    batch->work();
    lock.lock();
    if (--working_ == 0) idle_.notify_all();
  }
}

}  // namespace vorlisk
