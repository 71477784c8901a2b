#include "index/frn_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace vorlisk {
namespace {

// Random inserts, overwrites and erases (backward-shift deletion is the subtle
// part) against a standard map, over keys that collide a lot, with the one key
// that the table keeps apart (all bits set) among them.
TEST(FrnMapTest, MatchesAStandardMapUnderRandomOperations) {
  std::mt19937_64 rng(17);
  FrnMap<uint32_t> map;
  std::unordered_map<uint64_t, uint32_t> reference;
  auto random_key = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0: return ~uint64_t{0};
      case 1: return rng() % 64;            // dense, like record numbers
      case 2: return (rng() % 64) << 40;    // same low bits
      default: return rng() % 5000;
    }
  };
  for (int step = 0; step < 200000; ++step) {
    const uint64_t key = random_key();
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(key), reference.erase(key) == 1) << "step " << step;
    } else {
      const uint32_t value = static_cast<uint32_t>(rng());
      map[key] = value;
      reference[key] = value;
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(map.size(), reference.size()) << "step " << step;
      for (const auto& [k, v] : reference) {
        const uint32_t* found = map.find(k);
        ASSERT_NE(found, nullptr) << "key " << k;
        ASSERT_EQ(*found, v) << "key " << k;
      }
      size_t visited = 0;
      map.for_each([&](uint64_t k, uint32_t v) {
        ++visited;
        EXPECT_EQ(reference.at(k), v);
      });
      EXPECT_EQ(visited, reference.size());
    }
  }
  const FrnMap<uint32_t> copy = map;
  FrnMap<uint32_t> moved = std::move(map);
  EXPECT_EQ(copy.size(), reference.size());
  EXPECT_EQ(moved.size(), reference.size());
  for (const auto& [k, v] : reference) {
    EXPECT_EQ(*copy.find(k), v);
    EXPECT_EQ(*moved.find(k), v);
  }
}

TEST(FrnMapTest, ReserveHoldsWithoutGrowing) {
  FrnMap<uint64_t> map;
  map.reserve(1000);
  const size_t capacity = map.capacity();
  for (uint64_t k = 0; k < 1000; ++k) map[k * 7919] = k;
  EXPECT_EQ(map.capacity(), capacity);
  EXPECT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.memory_bytes(), capacity * 16);
  EXPECT_FALSE(map.contains(1));
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(0), nullptr);
}

}  // namespace
}  // namespace vorlisk
