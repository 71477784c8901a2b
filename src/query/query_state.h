// The query's own state in an application: the current result set, behind its
// own lock. The query's commands keep it (app/area_states.h); a content search
// narrows it, and it empties whenever the indexed locations change, since its
// hits name records of the indexes they came from.
//
// Lock order: the volumes lock first, then `results`; nothing else is taken
// while `results` is held.
#pragma once

#include "common/guarded.h"
#include "index/volume_map.h"
#include "query/result_set.h"

namespace vorlisk {

struct QueryState {
  Guarded<ResultSet> results;

  void locations_changed() { results.lock()->clear(); }
};

// What the query's commands work on: the indexed locations and the result set.
struct QueryContext {
  Guarded<VolumeMap>& volumes;
  Guarded<ResultSet>& results;
};

}  // namespace vorlisk
