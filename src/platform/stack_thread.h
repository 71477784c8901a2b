// Running one job on a fresh thread with a stack of a chosen size, and waiting
// for it (the desktop start-up builds its configuration this way).
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace vorlisk {

// Starts a thread with a stack of `stack_bytes`, runs `body` there and joins it.
// The error is the system's text (os_error_text) when the thread cannot start.
Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> body);

}  // namespace vorlisk
