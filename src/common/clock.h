// The arithmetic of times in milliseconds since 1970-01-01 UTC. The clock that
// reads the time is the platform's (platform/clock.h).
#pragma once

#include <cstdint>

namespace vorlisk {

inline constexpr int64_t MS_PER_DAY = 86'400'000;

}  // namespace vorlisk
