// The state of the tests that run the query's routines without an application:
// the locations and the result set side by side, handed on as the query's
// context wherever a routine takes one.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/guarded.h"
#include "index/volume_map.h"
#include "query/query_state.h"
#include "query/result_set.h"

namespace vorlisk::testing {

struct QueryTestState {
  Guarded<VolumeMap> volumes;
  Guarded<ResultSet> results;
  std::atomic<uint64_t> newest_search{0};

  operator QueryContext() { return QueryContext{volumes, results, &newest_search}; }
};

}  // namespace vorlisk::testing
