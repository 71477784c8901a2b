// The largest files. The records are split into shares, each share keeps its own
// best `n` in a heap of (size, frn) pairs, and the shares' winners are merged
// and ordered; no string is touched until the rows are built.
#include "views/top_files.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace vorlisk {
namespace {

using Pair = std::pair<uint64_t, Frn>;

// Smallest size on top, so the heap holds the best n seen so far.
struct Larger {
  bool operator()(const Pair& a, const Pair& b) const { return a.first > b.first; }
};

void best_of(const VolumeIndex& index, size_t begin, size_t end, size_t n, std::vector<Pair>& heap) {
  heap.clear();
  heap.reserve(n);
  for (size_t i = begin; i < end; ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted || r.is_dir || r.alloc_size == 0) continue;
    if (heap.size() < n) {
      heap.emplace_back(r.alloc_size, r.frn);
      std::push_heap(heap.begin(), heap.end(), Larger{});
    } else if (r.alloc_size > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), Larger{});
      heap.back() = Pair{r.alloc_size, r.frn};
      std::push_heap(heap.begin(), heap.end(), Larger{});
    }
  }
}

}  // namespace

std::vector<std::pair<uint64_t, Frn>> largest_files(const VolumeIndex& index, uint64_t count) {
  const size_t n = static_cast<size_t>(std::min(count, TOP_FILES_MAX));
  if (n == 0) return {};
  const size_t records = index.records.size();
  constexpr size_t MIN_SHARE = 1 << 18;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t shares = std::clamp<size_t>(records / MIN_SHARE, 1, std::min<size_t>(hw, 16));
  std::vector<std::vector<Pair>> heaps(shares);
  if (shares == 1) {
    best_of(index, 0, records, n, heaps[0]);
  } else {
    std::vector<std::thread> workers;
    for (size_t s = 0; s < shares; ++s) {
      workers.emplace_back([&, s] {
        best_of(index, records * s / shares, records * (s + 1) / shares, n, heaps[s]);
      });
    }
    for (std::thread& t : workers) t.join();
  }
  std::vector<Pair> all;
  for (auto& h : heaps) all.insert(all.end(), h.begin(), h.end());
  const size_t kept = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + kept, all.end(),
                    [](const Pair& a, const Pair& b) { return a.first > b.first; });
  all.resize(kept);
  return all;
}

Result<std::vector<ResultRow>> top_files(Guarded<VolumeMap>& volumes, uint32_t vol, uint64_t count) {
  auto locked = volumes.lock();
  auto found = locked->find(vol);
  if (found == locked->end()) return make_error(std::string(VOLUME_NOT_SCANNED_TEXT));
  const VolumeIndex& index = found->second;
  std::vector<ResultRow> rows;
  for (const auto& [size, frn] : largest_files(index, count)) {
    const IndexRecord* r = index.find(frn);
    rows.push_back(ResultRow{record_path(index, frn), /*is_dir=*/false, size, r ? r->mtime_ms : 0});
  }
  return rows;
}

}  // namespace vorlisk
