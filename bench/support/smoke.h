// The smoke run of a benchmark: with VORLISK_BENCH_SMOKE=1 in the environment
// each benchmark program runs once on a small input (seconds, not minutes), so
// that CI sees every one of them build and run. Its figures mean nothing then.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vorlisk::bench {

inline bool smoke_run() {
  const char* value = std::getenv("VORLISK_BENCH_SMOKE");
  return value && std::strcmp(value, "1") == 0;
}

// `full` normally, `small` in a smoke run.
template <class T>
T full_or_smoke(T full, T small) {
  return smoke_run() ? small : full;
}

}  // namespace vorlisk::bench
