// Filling one Frn map from several threads at once: every key goes in once,
// with the value of the thread that was told it inserted it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "index/frn_map.h"

namespace vorlisk {
namespace {

TEST(FrnMapConcurrencyTest, EveryKeyGoesInOnceWithTheWinnersValue) {
  constexpr uint32_t THREADS = 8;
  constexpr uint64_t KEYS = 40'000;
  // Dense keys and keys that share their low bits, so that probe runs are long
  // and threads meet in them; each key is tried by three threads.
  auto key_of = [](uint64_t k) { return k % 2 == 0 ? k : (k << 40) | 3; };
  FrnMap<uint32_t> map;
  map.reserve(KEYS);
  std::vector<std::vector<uint64_t>> won(THREADS);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t k = 0; k < KEYS; ++k) {
        if ((k + t) % THREADS >= 3) continue;
        if (map.insert_new_concurrently(key_of(k), t)) won[t].push_back(key_of(k));
      }
      EXPECT_FALSE(map.insert_new_concurrently(~uint64_t{0}, t)) << "the key kept apart";
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t inserted = 0;
  for (const auto& keys : won) inserted += keys.size();
  EXPECT_EQ(inserted, KEYS);
  map.finish_concurrent_inserts(inserted);
  EXPECT_EQ(map.size(), KEYS);
  for (uint32_t t = 0; t < THREADS; ++t) {
    for (uint64_t key : won[t]) {
      const uint32_t* value = map.find(key);
      ASSERT_NE(value, nullptr) << key;
      EXPECT_EQ(*value, t) << key;
    }
  }
  EXPECT_FALSE(map.contains(~uint64_t{0}));
}

}  // namespace
}  // namespace vorlisk
