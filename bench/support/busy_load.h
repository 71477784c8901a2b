// The load of a busy machine, made by a benchmark itself: one busy loop per
// processor this process may run on (under "taskset -c 0-3", four) at normal
// priority (the work of a compiler or an indexer), started
// for a loaded run and stopped at its end. It never outlives the bound it was
// given, so a benchmark that stops early cannot leave it running.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorlisk::bench {

class BusyLoad {
 public:
  // Starts `loops` busy loops (0: one per processor this thread may run on),
  // on those processors, each ending by itself after `bound` at the latest.
  explicit BusyLoad(unsigned loops = 0, std::chrono::seconds bound = std::chrono::seconds(1800));
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  // Ends the loops and waits for them; further calls do nothing.
  void stop();
  unsigned loops() const { return static_cast<unsigned>(threads_.size()); }
  // "4 busy loops at normal priority (one per allowed processor: 0,1,2,3), load average A B C"
  std::string describe() const;

 private:
  std::atomic<bool> stopping_{false};
  std::string processors_;
  std::vector<std::thread> threads_;
};

}  // namespace vorlisk::bench
