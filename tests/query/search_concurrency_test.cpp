#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/registry.h"
#include "query/commands/result_commands.h"
#include "query/commands/search_command.h"
#include "support/fake_clock.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

// An index of 200 files whose names all start with the generation: a hit whose
// name carries another generation than the registered index names a file of a
// replaced index.
VolumeIndex generation(int gen) {
  std::vector<testing::Entry> entries;
  for (int k = 0; k < 200; ++k) {
    entries.push_back(testing::file(100 + k, ROOT_FRN, "g" + std::to_string(gen) + "_file" + std::to_string(k)));
  }
  return testing::make_index("C:", entries);
}

int stale_hits(const QueryContext& state) {
  auto volumes = state.volumes.lock();
  auto results = state.results.lock();
  int stale = 0;
  for (const Hit& hit : results->hits) {
    const VolumeIndex& index = volumes->at(hit.volume);
    auto generation_of = [&](uint32_t i) { return index.name(i).substr(0, index.name(i).find('_')); };
    if (generation_of(hit.record) != generation_of(0)) ++stale;
  }
  return stale;
}

const testing::FakeClock CLOCK{0};

// A rescan of the same root that registers between the evaluation and the store
// must not leave the evaluated (replaced) index's hits in the ResultSet, which
// the query's own state holds and the registry empties through AppState::areas.
TEST(SearchConcurrency, RegistrationRacingTheStoreLeavesNoStaleHits) {
  AppState app_state;
  const QueryContext state{app_state.volumes, app_state.areas.get<QueryState>().results};
  (void)register_volume(app_state, generation(0));
  std::thread rescan;
  std::string reply = run_search(state, {"file", false, false, {}}, CLOCK, [&] {
    rescan = std::thread([&] { (void)register_volume(app_state, generation(1)); });
    // Room for the registration to happen now, were the store not protected.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  rescan.join();
  EXPECT_NE(reply.find("\"total\":200"), std::string::npos) << reply;
  EXPECT_EQ(stale_hits(state), 0);
  EXPECT_TRUE(state.results.lock()->hits.empty()) << "the registration came last and emptied the set";
}

// Searches, re-sorts, pages and registrations at once keep the lock order and
// the invariant.
TEST(SearchConcurrency, CommandsAndRescansTogether) {
  AppState app_state;
  const QueryContext state{app_state.volumes, app_state.areas.get<QueryState>().results};
  (void)register_volume(app_state, generation(0));
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::thread rescans([&] {
    for (int gen = 1; gen <= 20; ++gen) {
      (void)register_volume(app_state, generation(gen));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  auto worker = [&](int kind) {
    while (!done) {
      if (kind == 0) (void)run_search(state, {"file", false, false, {}}, CLOCK);
      if (kind == 1) (void)sort_results(state, CLOCK, "size", true, false);
      if (kind == 2) {
        EXPECT_LE(fetch_results(state, 0, 100, false).size(), 100u);
      }
      stale += stale_hits(state);
    }
  };
  std::thread a(worker, 0), b(worker, 1), c(worker, 2);
  rescans.join();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace vorlisk
