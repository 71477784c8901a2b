// The query's own state in an application: the current result set, behind its
// own lock. The query's commands keep it (app/area_states.h); a content search
// narrows it, and it empties whenever the indexed locations change, since its
// hits name records of the indexes they came from.
//
// Lock order: the volumes lock first, then `results`; nothing else is taken
// while `results` is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/guarded.h"
#include "index/volume_map.h"
#include "query/result_set.h"

namespace vorlisk {

struct QueryState {
  Guarded<ResultSet> results;
  // The number of the newest page search begun (SearchArgs::seq).
  std::atomic<uint64_t> newest_search{0};

  void locations_changed() { results.lock()->clear(); }
};

// What the query's commands work on: the indexed locations and the result set.
struct QueryContext {
  Guarded<VolumeMap>& volumes;
  Guarded<ResultSet>& results;
  // Where numbered searches meet (none: a number supersedes nothing).
  std::atomic<uint64_t>* newest_search = nullptr;
};

}  // namespace vorlisk
