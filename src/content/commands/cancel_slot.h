// The cancel-flag slots of ContentJobs (content search, audit): a new run puts its
// flag in and raises the one it replaces; a cancel takes the flag out and raises
// it. The slot's lock is held only for that.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "content/commands/content_jobs.h"

namespace vorlisk {

inline CancelFlag install_cancel_flag(Guarded<std::optional<CancelFlag>>& slot) {
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  auto held = slot.lock();
  if (*held) (**held)->store(true);
  *held = flag;
  return flag;
}

inline void cancel_slot(Guarded<std::optional<CancelFlag>>& slot) {
  auto held = slot.lock();
  if (*held) (**held)->store(true);
  held->reset();
}

}  // namespace vorlisk
