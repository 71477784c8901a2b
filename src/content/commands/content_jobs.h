// The content area's own state in an application, and what its commands work on.
//
// ContentJobs: the cancel flags of the running content search and folder audit,
// one slot each (content/commands/cancel_slot.h), kept by the content commands
// (app/area_states.h). Each slot is a leaf lock: held only to put a flag in or
// take it out, never with another lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "index/volume_map.h"
#include "query/result_set.h"

namespace vorlisk {

class AppHandle;
class BlockingPool;
class Clock;
class Platform;

// The cancel flag of a content search or folder audit: false while the job is
// to go on; raising it asks the job to end. The slot and the job hold a share.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ContentJobs {
  Guarded<std::optional<CancelFlag>> content_cancel_flag;
  Guarded<std::optional<CancelFlag>> audit_cancel_flag;
};

// What a content search or audit works on: the locations, the query's result
// set (a content search reads and narrows it), its job slots, the pool its job
// runs on, the platform it reads files through, the clock that times it, and the pages' events.
struct ContentContext {
  Guarded<VolumeMap>& volumes;
  Guarded<ResultSet>& results;
  ContentJobs& jobs;
  BlockingPool& blocking;
  const Platform& platform;
  const Clock& clock;
  std::function<Status(std::string_view event, std::string_view payload_json)> emit;
};

// The context of the content commands in `app`.
ContentContext content_context(const AppHandle& app);

}  // namespace vorlisk
