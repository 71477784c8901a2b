#include "support/busy_load.h"

#include <sys/resource.h>

#include "support/peer_tools.h"

namespace vorlisk::bench {

BusyLoad::BusyLoad(unsigned loops, std::chrono::seconds bound) {
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  const auto end = std::chrono::steady_clock::now() + bound;
  threads_.reserve(loops);
  for (unsigned k = 0; k < loops; ++k) {
    threads_.emplace_back([this, end] {
      // Normal priority whatever the thread that started it runs at.
      setpriority(PRIO_PROCESS, 0, 0);
      volatile uint64_t sink = 0;
      while (!stopping_.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 1 << 16; ++i) sink = sink * 6364136223846793005ull + 1442695040888963407ull;
        if (std::chrono::steady_clock::now() >= end) return;
      }
    });
  }
}

BusyLoad::~BusyLoad() { stop(); }

void BusyLoad::stop() {
  stopping_.store(true);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::string BusyLoad::describe() const {
  return std::to_string(threads_.size()) + " busy loops at normal priority (one per processor), load average " +
         load_average();
}

}  // namespace vorlisk::bench
