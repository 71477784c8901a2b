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

// Per record, whether it lies below one folder: found by climbing the parent
// links once per record (each record's answer is kept, so a climb stops at the
// first record already answered).
class BelowFolder {
 public:
  BelowFolder(const VolumeIndex& index, Frn folder) : index_(index) {
    if (folder == ROOT_FRN) return;
    scoped_ = true;
    const uint32_t* top = index.by_frn.find(folder);
    if (!top || index.records[*top].deleted || !index.records[*top].is_dir) {
      none_ = true;
      return;
    }
    state_.assign(index.records.size(), UNKNOWN);
    state_[*top] = INSIDE;
  }

  bool holds(uint32_t i) {
    if (!scoped_) return true;
    if (none_) return false;
    path_.clear();
    uint8_t answer = OUTSIDE;
    for (uint32_t at = i; path_.size() <= MAX_PATH_COMPONENTS;) {
      if (state_[at] != UNKNOWN) {
        answer = state_[at];
        break;
      }
      path_.push_back(at);
      const uint32_t up = parent_of(at);
      if (up == NO_RECORD) break;
      at = up;
    }
    for (uint32_t at : path_) state_[at] = answer;
    return answer == INSIDE;
  }

 private:
  static constexpr uint8_t UNKNOWN = 0, INSIDE = 1, OUTSIDE = 2;
  uint32_t parent_of(uint32_t i) const {
    return index_.parent_index.size() == index_.records.size() ? index_.parent_index[i]
                                                                : lookup_parent_index(index_, i);
  }
  const VolumeIndex& index_;
  bool scoped_ = false;
  bool none_ = false;
  std::vector<uint8_t> state_;
  std::vector<uint32_t> path_;
};

void best_of(const VolumeIndex& index, size_t begin, size_t end, size_t n, std::vector<Pair>& heap,
             BelowFolder& below) {
  heap.clear();
  heap.reserve(n);
  for (size_t i = begin; i < end; ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted || r.is_dir || r.extra_link || r.alloc_size == 0) continue;
    if (heap.size() == n && r.alloc_size <= heap.front().first) continue;
    if (!below.holds(static_cast<uint32_t>(i))) continue;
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

std::vector<std::pair<uint64_t, Frn>> largest_files(const VolumeIndex& index, uint64_t count, Frn folder) {
  const size_t n = static_cast<size_t>(std::min(count, TOP_FILES_MAX));
  if (n == 0) return {};
  const size_t records = index.records.size();
  constexpr size_t MIN_SHARE = 1 << 18;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // A folder's records are answered on one thread, which keeps each record's
  // answer for the next climb.
  const size_t shares =
      folder != ROOT_FRN ? 1 : std::clamp<size_t>(records / MIN_SHARE, 1, std::min<size_t>(hw, 16));
  std::vector<std::vector<Pair>> heaps(shares);
  if (shares == 1) {
    BelowFolder below(index, folder);
    best_of(index, 0, records, n, heaps[0], below);
  } else {
    std::vector<std::thread> workers;
    for (size_t s = 0; s < shares; ++s) {
      workers.emplace_back([&, s] {
        BelowFolder below(index, ROOT_FRN);
        best_of(index, records * s / shares, records * (s + 1) / shares, n, heaps[s], below);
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

Result<std::vector<ResultRow>> top_files(Guarded<VolumeMap>& volumes, uint32_t vol, uint64_t count, Frn folder) {
  auto locked = volumes.lock();
  auto found = locked->find(vol);
  if (found == locked->end()) return make_error(std::string(VOLUME_NOT_SCANNED_TEXT));
  const VolumeIndex& index = found->second;
  std::vector<ResultRow> rows;
  for (const auto& [size, frn] : largest_files(index, count, folder)) {
    const IndexRecord* r = index.find(frn);
    rows.push_back(ResultRow{record_path(index, frn), /*is_dir=*/false, size, r ? r->mtime_ms : 0});
  }
  return rows;
}

}  // namespace vorlisk
