// The threads of the program's parallel work (the phases of an index build and
// of a restore, the query evaluation): started once and kept for the process,
// so a phase or an evaluation costs a wake-up, not a thread start and join per
// worker. The
// caller works too and tasks are claimed one at a time, so a pool thread that
// a busy machine holds back delays nothing: once every task is claimed the
// caller waits only for the tasks already under way, and at worst does all of
// them itself, as one thread would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlisk {

class WorkerPool {
 public:
  // Starts up to `helpers` threads (fewer when the system refuses some).
  explicit WorkerPool(unsigned helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(0) .. task(count - 1), each exactly once, on the calling thread
  // and the pool's, and returns when every one has returned. While another
  // caller has the pool, the calling thread runs all of them itself.
  void run(unsigned count, const std::function<void(unsigned)>& task);

  // The program's one pool, started on first use.
  static WorkerPool& shared();

 private:
  struct Batch {
    const std::function<void(unsigned)>* task = nullptr;
    unsigned count = 0;
    std::atomic<unsigned> next{0};
    // Claims and runs tasks until none is left.
    void work();
  };
  void helper_loop();

  std::atomic<bool> in_use_{false};
  std::mutex lock_;
  std::condition_variable wake_;  // helpers: a batch, or the end
  std::condition_variable idle_;  // the caller: no helper left in the batch
  Batch* batch_ = nullptr;        // under lock_
  uint64_t generation_ = 0;       // under lock_, one more per batch
  unsigned working_ = 0;          // under lock_: helpers inside batch_
  bool stopping_ = false;         // under lock_
  std::vector<std::thread> threads_;
};

}  // namespace vorlisk
