#include "support/busy_load.h"

#include <sched.h>
#include <sys/resource.h>

#include "support/peer_tools.h"

namespace vorlisk::bench {

BusyLoad::BusyLoad(unsigned loops, std::chrono::seconds bound) {
  // The threads inherit this thread's affinity: the loops load exactly the
  // processors a pinned benchmark was given, never the rest of a shared machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned allowed_count = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    allowed_count = static_cast<unsigned>(CPU_COUNT(&allowed));
    for (unsigned k = 0; k < CPU_SETSIZE; ++k) {
      if (!CPU_ISSET(k, &allowed)) continue;
      if (!processors_.empty()) processors_ += ',';
      processors_ += std::to_string(k);
    }
  }
  if (allowed_count == 0) allowed_count = std::max(1u, std::thread::hardware_concurrency());
  if (loops == 0) loops = allowed_count;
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
  return std::to_string(threads_.size()) + " busy loops at normal priority (one per allowed processor: " +
         (processors_.empty() ? "?" : processors_) + "), load average " + load_average();
}

}  // namespace vorlisk::bench
