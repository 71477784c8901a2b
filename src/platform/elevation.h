// Whether the process runs elevated: on this platform, with effective uid 0.
// Tests replace the answer (CI runs as root), so no test depends on who runs it.
#pragma once

#include <optional>

namespace vorlisk {

// True when the process runs with administrator rights; false when that cannot be
// determined.
bool process_is_elevated();

// Replaces the answer of process_is_elevated for the whole process (nullopt puts
// the real test back). For tests and for the console modes' end-to-end runs.
void set_elevation_override(std::optional<bool> answer);

}  // namespace vorlisk
