// The processor time of the calling thread (user and system), for work that
// paces itself to a share of one processor.
#pragma once

#include <chrono>

namespace vorlisk {

// Processor time the calling thread has used since it started; 0 when the
// system cannot say.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace vorlisk
