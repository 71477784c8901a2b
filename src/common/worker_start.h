// Starting threads without ending the process. std::thread's constructor throws
// std::system_error when the system refuses another thread (a thread limit, no
// memory for a stack); left alone that ends the process. These routines turn the
// refusal into an answer, and a group of workers falls back to the calling
// thread, so the work is still done.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vorlisk {

// Starts a thread running `body` into `out`; the refusal's text when none could
// be started (then `body` has not run and `out` is left empty).
inline Status start_thread(std::thread& out, std::function<void()> body) {
  try {
    out = std::thread(std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
}

using ThreadStarter = Status (*)(std::thread& out, std::function<void()> body);

// Runs `worker` on up to `count` new threads and waits for all of them; when not
// one thread can be started, runs it once on the calling thread instead. Answers
// how many threads ran it (0: the calling thread did). Workers share the work
// themselves, so fewer threads than asked still finish it. `start` is how a
// thread is started (tests refuse some).
inline size_t run_on_workers(size_t count, const std::function<void()>& worker, ThreadStarter start = start_thread) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::thread t;
    if (!start(t, worker).ok()) break;
    threads.push_back(std::move(t));
  }
  if (threads.empty()) worker();
  for (std::thread& t : threads) t.join();
  return threads.size();
}

}  // namespace vorlisk
