// Filling one Frn map from several threads at once: every key goes in once,
// with the value of the thread that was told it inserted it. A map whose slots
// were marked empty on several threads starts as empty as one reserved alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "index/frn_map.h"
#include "index/parallel.h"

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

TEST(FrnMapConcurrencyTest, AMapReservedOnSeveralThreadsStartsEmptyAndTakesEveryKey) {
  // Below the size at which the slots are marked on several threads, and well above it.
  for (const size_t keys : {size_t{1}, size_t{1000}, 5 * index_detail::MIN_PARALLEL + 17}) {
    SCOPED_TRACE(keys);
    FrnMap<uint32_t> reserved, alone;
    index_detail::reserve_in_parallel(reserved, keys);
    alone.reserve(keys);
    EXPECT_EQ(reserved.capacity(), alone.capacity());
    size_t seen = 0;
    reserved.for_each([&](uint64_t, uint32_t) { ++seen; });
    EXPECT_EQ(seen, 0U) << "a slot was left unmarked";
    EXPECT_EQ(reserved.find(0), nullptr);
    // Every key goes in without growth, the first and last of the arrays too.
    for (uint64_t k = 0; k < keys; ++k) reserved[k * 7919] = static_cast<uint32_t>(k);
    EXPECT_EQ(reserved.capacity(), alone.capacity());
    EXPECT_EQ(reserved.size(), keys);
    for (uint64_t k = 0; k < keys; ++k) {
      const uint32_t* value = reserved.find(k * 7919);
      ASSERT_NE(value, nullptr) << k;
      EXPECT_EQ(*value, k);
    }
    EXPECT_FALSE(reserved.contains(keys * 7919 + 1));
  }
}

}  // namespace
}  // namespace vorlisk
