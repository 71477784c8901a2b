// The best (shortest) wall-clock time of several runs of a piece of work.
#pragma once

#include <algorithm>
#include <chrono>

namespace vorlisk::bench {

// Seconds of the fastest of `runs` calls of `fn`; -1 when a call answers false.
template <class Fn>
double best_seconds(int runs, Fn fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace vorlisk::bench
