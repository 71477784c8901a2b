// Whether the process runs elevated: on this platform, with effective uid 0.
// Tests hand in their own answer through the Platform (CI runs as root), so no
// test depends on who runs it.
#pragma once

namespace vorlisk {

// True when the process runs with administrator rights; false when that cannot be
// determined.
bool process_is_elevated();

}  // namespace vorlisk
