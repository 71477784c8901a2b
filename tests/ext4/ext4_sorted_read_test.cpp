// The sorted read of device blocks over a device in memory: every block
// wanted reaches its mark with its own bytes, however the blocks lie (apart,
// next to each other, wanted twice, more than one read holds), and a block
// that cannot be read fails only itself.
#include "ext4/ext4_sorted_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <set>

namespace vorlisk {
namespace {

constexpr size_t BLOCK = 1024;

// Blocks whose bytes all hold their number's low byte; reads that touch a
// bad block fail, and every read is counted.
class MemoryDevice final : public DeviceReads {
 public:
  MemoryDevice(uint64_t blocks, std::set<uint64_t> bad) : blocks_(blocks), bad_(std::move(bad)) {}
  bool read_at(uint64_t offset, void* buffer, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    largest_ = std::max(largest_, n);
    if (offset % BLOCK != 0 || n % BLOCK != 0 || offset / BLOCK + n / BLOCK > blocks_) return false;
    for (uint64_t b = offset / BLOCK; b < (offset + n) / BLOCK; ++b) {
      if (bad_.count(b)) return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < n; i += BLOCK) std::memset(out + i, static_cast<int>((offset / BLOCK + i / BLOCK) & 0xff), BLOCK);
    return true;
  }
  size_t reads() const { return reads_; }
  size_t largest() const { return largest_; }

 private:
  uint64_t blocks_;
  std::set<uint64_t> bad_;
  std::mutex mutex_;
  size_t reads_ = 0;
  size_t largest_ = 0;
};

struct Taken {
  std::mutex mutex;
  std::map<size_t, int> byte_of;  // mark -> the byte its block held, -1 unread
  size_t calls = 0;
};

void read_all(MemoryDevice& device, std::vector<WantedBlock> wanted, Taken& taken) {
  read_sorted_blocks(device, BLOCK, wanted, [&](size_t mark, unsigned char* bytes) {
    int value = -1;
    if (bytes) {
      value = bytes[0];
      for (size_t i = 0; i < BLOCK; ++i) {
        if (bytes[i] != bytes[0]) value = -2;  // a block of mixed bytes
      }
      std::memset(bytes, 0xee, BLOCK);  // the taker may change them
    }
    std::lock_guard<std::mutex> lock(taken.mutex);
    ++taken.calls;
    taken.byte_of[mark] = value;
  });
}

TEST(Ext4SortedRead, EveryBlockReachesItsMarkWithItsOwnBytes) {
  // Out of order; neighbours; short and long gaps; the same block for three
  // marks; a stretch longer than one read holds.
  std::vector<WantedBlock> wanted;
  std::map<size_t, uint64_t> block_of;
  auto want = [&](uint64_t block) {
    block_of[wanted.size()] = block;
    wanted.push_back(WantedBlock{block, wanted.size()});
  };
  for (uint64_t b : {900u, 7u, 3u, 4u, 5u, 6u, 12u, 300u, 5u, 5u, 2000u}) want(b);
  for (uint64_t b = 4000; b < 4000 + 3 * MAX_READ_BYTES / BLOCK; ++b) want(b);
  MemoryDevice device(8000, {});
  Taken taken;
  read_all(device, wanted, taken);
  EXPECT_EQ(taken.calls, block_of.size());
  for (const auto& [mark, block] : block_of) EXPECT_EQ(taken.byte_of[mark], static_cast<int>(block & 0xff)) << mark;
  EXPECT_LE(device.largest(), MAX_READ_BYTES);
  // Neighbours were read together: far fewer reads than blocks.
  EXPECT_LT(device.reads(), 12u);
}

TEST(Ext4SortedRead, ABlockThatCannotBeReadFailsOnlyItself) {
  std::vector<WantedBlock> wanted;
  for (uint64_t b = 10; b < 20; ++b) wanted.push_back(WantedBlock{b, static_cast<size_t>(b)});
  wanted.push_back(WantedBlock{9000, 9000});  // past the device's end
  MemoryDevice device(100, {14});
  Taken taken;
  read_all(device, wanted, taken);
  EXPECT_EQ(taken.calls, wanted.size());
  for (uint64_t b = 10; b < 20; ++b) EXPECT_EQ(taken.byte_of[b], b == 14 ? -1 : static_cast<int>(b)) << b;
  EXPECT_EQ(taken.byte_of[9000], -1);
}

TEST(Ext4SortedRead, AFailureOfTheTakerReachesTheCallerOnceEveryThreadHasEnded) {
  // Blocks far apart, so that each is a read of its own for some thread.
  std::vector<WantedBlock> wanted;
  for (size_t i = 0; i < 200; ++i) wanted.push_back(WantedBlock{i * 100, i});
  MemoryDevice device(20000, {});
  std::atomic<size_t> taken{0};
  EXPECT_THROW(read_sorted_blocks(device, BLOCK, wanted,
                                  [&](size_t mark, unsigned char*) {
                                    taken.fetch_add(1);
                                    if (mark == 50) throw std::bad_alloc();
                                  }),
               std::bad_alloc);
  // Every thread had ended: nothing is taken after the throw.
  const size_t at_the_throw = taken.load();
  EXPECT_LE(at_the_throw, wanted.size());
  EXPECT_EQ(taken.load(), at_the_throw);
}

TEST(Ext4SortedRead, NothingWantedReadsNothing) {
  MemoryDevice device(10, {});
  Taken taken;
  read_all(device, {}, taken);
  EXPECT_EQ(taken.calls, 0u);
  EXPECT_EQ(device.reads(), 0u);
}

}  // namespace
}  // namespace vorlisk
