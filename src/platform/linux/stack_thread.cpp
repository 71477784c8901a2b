// pthread with an explicit stack size (std::thread cannot set one).
#include "platform/stack_thread.h"

#include <pthread.h>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

void* run_body(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// Blocks until body has returned. The new thread gets the address of this call's parameter, so the
// join must come before the return.
Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return make_error(os_error_text(err));
  err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // A refused stack size skips the start but still reaches the attribute clean-up below.
  if (err == 0) err = pthread_create(&thread, &attr, run_body, &body);
  pthread_attr_destroy(&attr);
  if (err != 0) return make_error(os_error_text(err));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorlisk
