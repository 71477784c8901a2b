// The small parallel toolkit of the index build: phases split into tasks that
// up to 8 threads of the worker pool claim one at a time, and large arrays reserved with the
// huge-page hint before they are filled. Internal to the index area.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/saturating.h"
#include "index/frn_map.h"
#include "index/worker_pool.h"
#include "platform/memory_hint.h"
#include "platform/platform_info.h"

namespace vorlisk::index_detail {

// The threads a parallel phase runs on: up to 8, no more than the processors
// this process may run on (a process pinned to two gains nothing from eight
// threads but their switches).
inline unsigned parallel_thread_count() { return std::min(std::max(1u, logical_processor_count()), 8u); }

// Set on a thread of its own that does a side job while the caller runs a
// parallel phase: its parallel calls then run on it alone and leave the worker
// pool to that phase (a pool busy with the side job's page faults would make
// the phase run on its caller alone).
inline thread_local bool working_beside_a_phase = false;

// Runs fn(task) for tasks 0..count-1 on up to parallel_thread_count() threads
// of the program's worker pool (the calling thread among them). Tasks are
// claimed one at a time, so a thread that the system holds back on a busy
// machine delays the phase by one task, not by a share; and the phase ends when
// every task is done, not when every thread has run: a pool thread that wakes
// after the last task was claimed finds nothing left. No thread is started
// per phase (a fresh thread can wait milliseconds for a processor on a busy
// machine); while the pool is busy with other work, this thread does every
// task itself.
template <class Fn>
void parallel_tasks(size_t count, bool parallel, Fn&& fn) {
  const size_t workers =
      parallel && !working_beside_a_phase ? std::min<size_t>(parallel_thread_count(), count) : 1;
  if (workers <= 1) {
    for (size_t t = 0; t < count; ++t) fn(t);
    return;
  }
  std::atomic<size_t> next{0};
  const std::function<void(unsigned)> work = [&](unsigned) {
    for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(t);
  };
  WorkerPool::shared().run(static_cast<unsigned>(workers), work);
}

// Runs fn(round, task) for rounds of tasks, round_sizes[r] tasks in round r,
// on one set of pool threads: a task of a round starts once every task of the
// rounds before it is done. As in parallel_tasks, the tasks are claimed one at
// a time and in order, so a round waits only for tasks that running threads
// have claimed, never for a thread that has yet to wake; and the whole ends
// when every task is done.
template <class Fn>
void parallel_rounds(const std::vector<size_t>& round_sizes, bool parallel, Fn&& fn) {
  std::vector<size_t> round_ends(round_sizes.size());
  size_t count = 0, widest = 0;
  for (size_t r = 0; r < round_sizes.size(); ++r) {
    count += round_sizes[r];
    widest = std::max(widest, round_sizes[r]);
    round_ends[r] = count;
  }
  const size_t workers =
      parallel && !working_beside_a_phase ? std::min<size_t>(parallel_thread_count(), widest) : 1;
  if (workers <= 1) {
    for (size_t r = 0; r < round_sizes.size(); ++r) {
      for (size_t t = 0; t < round_sizes[r]; ++t) fn(r, t);
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  const std::function<void(unsigned)> work = [&](unsigned) {
    size_t round = 0;
    for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      while (t >= round_ends[round]) ++round;
      const size_t round_begin = round == 0 ? 0 : round_ends[round - 1];
      for (size_t seen; (seen = done.load(std::memory_order_acquire)) < round_begin;) done.wait(seen);
      fn(round, t - round_begin);
      done.fetch_add(1, std::memory_order_release);
      done.notify_all();
    }
  };
  WorkerPool::shared().run(static_cast<unsigned>(workers), work);
}

// Items are handed out in chunks of GRAIN; below MIN_PARALLEL items a phase
// runs on the calling thread alone.
constexpr size_t GRAIN = 1 << 14;
// How many elements ahead the bulk loops ask for the memory they will need.
constexpr size_t PREFETCH_AHEAD = 16;
constexpr size_t MIN_PARALLEL = 1 << 16;

inline size_t chunk_count(size_t n) { return (n + GRAIN - 1) / GRAIN; }

// Runs fn(begin, end, chunk) over [0, n) in chunks of GRAIN items.
template <class Fn>
void parallel_chunks(size_t n, Fn&& fn) {
  parallel_tasks(chunk_count(n), n >= MIN_PARALLEL, [&](size_t c) {
    fn(c * GRAIN, std::min(n, (c + 1) * GRAIN), c);
  });
}

// Where the names of each chunk of GRAIN records start in the two name blocks,
// from one sequential pass over the lengths (`lengths(i)` answers the pair of
// name and lower-cased name lengths of record i, each followed by a 0 byte), so
// that the chunks can then be laid out in parallel.
struct ChunkNameStarts {
  std::vector<uint64_t> names;
  std::vector<uint64_t> lower;
};
template <class Lengths>
ChunkNameStarts chunk_name_starts(size_t n, Lengths&& lengths) {
  ChunkNameStarts starts{std::vector<uint64_t>(chunk_count(n), 0), std::vector<uint64_t>(chunk_count(n), 0)};
  uint64_t names_at = 0, lower_at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % GRAIN == 0) {
      starts.names[i / GRAIN] = names_at;
      starts.lower[i / GRAIN] = lower_at;
    }
    const auto [name_length, lower_length] = lengths(i);
    names_at += name_length + 1;
    lower_at += lower_length + 1;
  }
  return starts;
}

// Faults in a large new buffer on several threads, a piece each, before it is
// first written: a buffer that one thread then fills (a vector resized, an
// array filled in one pass) would otherwise take every page fault, and the
// zeroing of every page, on that one thread.
inline void populate_in_parallel(void* data, size_t bytes) {
  constexpr size_t PIECE = size_t{4} << 20;
  if (bytes < 4 * PIECE) return;
  char* const begin = static_cast<char*>(data);
  parallel_tasks((bytes + PIECE - 1) / PIECE, /*parallel=*/true, [&](size_t piece) {
    populate_pages(begin + piece * PIECE, std::min(PIECE, bytes - piece * PIECE));
  });
}

// Reserves room for `n` elements and asks for huge pages before anything is
// written, so filling a large array costs a few page faults, not thousands;
// the room is faulted in on several threads.
template <class Container>
void reserve_huge(Container& c, size_t n) {
  const size_t before = c.capacity();
  c.reserve(n);
  if (c.capacity() == before) return;
  advise_huge_pages(c.data(), c.capacity() * sizeof(*c.data()));
  populate_in_parallel(c.data(), c.capacity() * sizeof(*c.data()));
}

// Reserves `map`, which has no room yet, for `n` keys, its slots marked empty
// on several threads.
template <class V>
void reserve_in_parallel(FrnMap<V>& map, size_t n) {
  map.reserve_empty(n, [](size_t slots, auto&& fill) {
    parallel_chunks(slots, [&](size_t begin, size_t end, size_t) { fill(begin, end); });
  });
}

// Fills `places`, empty and reserved for `n` keys, with frn_of(i) -> i for
// every i in [0, n) on several threads, when no Frn repeats. False, with
// `places` empty again and reserved, as soon as one does (or is the map's
// reserved key): the caller then fills it in order, as a repeat needs.
template <class FrnOf>
bool place_distinct_frns(FrnMap<uint32_t>& places, size_t n, FrnOf&& frn_of) {
  std::atomic<bool> repeated{false};
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      if (i + PREFETCH_AHEAD < end) places.prefetch(frn_of(i + PREFETCH_AHEAD));
      if (!places.insert_new_concurrently(frn_of(i), static_cast<uint32_t>(i))) {
        repeated.store(true, std::memory_order_relaxed);
        return;
      }
      if (i % 1024 == 0 && repeated.load(std::memory_order_relaxed)) return;
    }
  });
  if (!repeated.load()) {
    places.finish_concurrent_inserts(n);
    return true;
  }
  places.clear();
  reserve_in_parallel(places, n);
  return false;
}

// The counters of an index (live files, folders, file bytes), summed per chunk
// of records on its own thread and then over the chunks.
struct RecordTally {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;  // allocated bytes of the files and folders, saturating

  void add(bool is_dir, uint64_t alloc_size) {
    if (is_dir) {
      ++dirs;
    } else {
      ++files;
    }
    bytes = sat_add_u64(bytes, alloc_size);
  }
  void add(const RecordTally& other) {
    files += other.files;
    dirs += other.dirs;
    bytes = sat_add_u64(bytes, other.bytes);
  }
};

// Sets an index's counters to the sum of its chunks' tallies.
template <class Index>
void set_counters(Index& index, const std::vector<RecordTally>& tallies) {
  RecordTally total;
  for (const RecordTally& tally : tallies) total.add(tally);
  index.files = total.files;
  index.dirs = total.dirs;
  index.total_bytes = total.bytes;
}

// An array of trivially constructible elements that is not zeroed up front.
// An element type with a default member initializer would be written whole on
// the calling thread before the pages are faulted in on several.
template <class T>
class RawArray {
  static_assert(std::is_trivially_default_constructible_v<T>, "RawArray leaves its elements unwritten");

 public:
  explicit RawArray(size_t n) : data_(new T[n]), size_(n) {
    advise_huge_pages(data_.get(), n * sizeof(T));
    populate_in_parallel(data_.get(), n * sizeof(T));
  }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  size_t size() const { return size_; }
  void swap(RawArray& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }
  void release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_;
};

}  // namespace vorlisk::index_detail
