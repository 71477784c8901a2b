// Elevation is the effective uid 0. VORLISK_FAKE_ELEVATED=0/1 in the environment
// overrides it, so that end-to-end runs of the executable under root (CI) can show
// the unelevated output; an override set in-process wins over both.
#include "platform/elevation.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vorlisk {
namespace {
// -1 no override, 0 false, 1 true.
std::atomic<int> g_override{-1};
}  // namespace

bool process_is_elevated() {
  int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  if (const char* env = std::getenv("VORLISK_FAKE_ELEVATED")) {
    if (std::strcmp(env, "0") == 0) return false;
    if (std::strcmp(env, "1") == 0) return true;
  }
  return geteuid() == 0;
}

void set_elevation_override(std::optional<bool> answer) {
  g_override.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace vorlisk
