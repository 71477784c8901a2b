#include "ext4/ext4_sorted_read.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlisk {
namespace {

// The wanted blocks `first` to `end` of the sorted list, which cover the
// `count` blocks from `block`.
struct ReadRun {
  uint64_t block;
  size_t count;
  size_t first;
  size_t end;
};

constexpr uint64_t MAX_GAP_BLOCKS = 4;

std::vector<ReadRun> runs_of(const std::vector<WantedBlock>& wanted, size_t block_size) {
  const size_t blocks_per_read = std::max<size_t>(1, MAX_READ_BYTES / block_size);
  std::vector<ReadRun> runs;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const uint64_t block = wanted[i].block;
    if (!runs.empty()) {
      ReadRun& run = runs.back();
      if (block == run.block + run.count - 1) {  // the same block once more
        run.end = i + 1;
        continue;
      }
      // A short gap is read through: one read of a few more bytes costs less
      // than a request of its own.
      const uint64_t end = run.block + run.count;
      if (block >= end && block - end <= MAX_GAP_BLOCKS && block + 1 - run.block <= blocks_per_read) {
        run.count = static_cast<size_t>(block + 1 - run.block);
        run.end = i + 1;
        continue;
      }
    }
    runs.push_back(ReadRun{block, 1, i, i + 1});
  }
  return runs;
}

}  // namespace

void read_sorted_blocks(DeviceReads& device, size_t block_size, std::vector<WantedBlock>& wanted,
                        const std::function<void(size_t mark, unsigned char* bytes)>& take) {
  std::sort(wanted.begin(), wanted.end(), [](const WantedBlock& a, const WantedBlock& b) {
    return a.block != b.block ? a.block < b.block : a.mark < b.mark;
  });
  const std::vector<ReadRun> runs = runs_of(wanted, block_size);
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto read_runs = [&] {
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> copy(block_size);
    for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
      const ReadRun& run = runs[r];
      buffer.resize(std::max(buffer.size(), run.count * block_size));
      const bool whole = device.read_at(run.block * block_size, buffer.data(), run.count * block_size);
      for (size_t w = run.first; w < run.end; ++w) {
        const uint64_t block = wanted[w].block;
        unsigned char* bytes = buffer.data() + (block - run.block) * block_size;
        if (!whole && !device.read_at(block * block_size, bytes, block_size)) bytes = nullptr;
        // A block wanted twice is handed over as it was read each time.
        const bool again = w + 1 < run.end && wanted[w + 1].block == block;
        if (bytes && again) {
          std::copy(bytes, bytes + block_size, copy.begin());
          take(wanted[w].mark, copy.data());
        } else {
          take(wanted[w].mark, bytes);
        }
      }
    }
  };
  // A failure (memory) ends every thread's reads and reaches the caller.
  auto reader = [&] {
    try {
      read_runs();
    } catch (...) {
      next.store(runs.size());
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted_threads = std::min<size_t>(READ_THREADS, runs.size());
  for (size_t i = 1; i < wanted_threads; ++i) {
    try {
      threads.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // fewer threads read them
    }
  }
  reader();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorlisk
