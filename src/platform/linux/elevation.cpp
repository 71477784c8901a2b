// Elevation is the effective uid 0.
#include "platform/elevation.h"

#include <unistd.h>

namespace vorlisk {

bool process_is_elevated() { return geteuid() == 0; }

}  // namespace vorlisk
