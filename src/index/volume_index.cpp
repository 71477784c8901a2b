// Building a volume index from a scanner's output, and the two path services.
//
// The build is parallel inside and deterministic outside. Chunks of the scan's
// entries are staged on several threads (their fields in one array, each name
// and its lower-cased form side by side in a scratch block) with a 32-byte sort
// key each (a 16-byte big-endian prefix of the lower-cased name, so most
// comparisons are integer compares, plus its lengths and its enumeration
// position); the keys are distributed by their first byte and each bucket
// sorted on its own (a bucket too large for one thread by all of them); the records and both name arenas are then laid out
// in sorted order, in parallel ranges, into storage sized exactly, and the scan
// map is freed meanwhile. The total order (bytes, a proper prefix first, then
// enumeration position) makes the result that of a stable sort. Large arrays
// get the huge-page hint: on a machine that faults in 4 KiB pages, page faults
// otherwise cost about as much as the build's own work.
//
// Folder totals are summed per containing folder first and then passed up
// through an array of parent links, each folder's total once, not once per file
// through the hash map: saturating sums of non-negative sizes do not depend on
// their grouping, so the totals equal a per-file climb to the top, at any depth.
#include "index/volume_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/path_style.h"
#include "index/excludes.h"
#include "index/marks.h"
#include "index/scan_list.h"
#include "index/parallel.h"
#include "text/text.h"
#include "common/saturating.h"

namespace vorlisk {
namespace {

using namespace index_detail;


// Grows a vector by an eighth rather than doubling, so that the first live
// append to an index of millions of records does not double its footprint.
template <class Container>
void grow_for_one_more(Container& c, size_t extra) {
  if (c.size() + extra <= c.capacity()) return;
  c.reserve(c.size() + extra + c.size() / 8 + 16);
}

// The fields of one scanned entry, in the order of the scan map, and where
// its lower-cased name lies in its chunk's scratch block (right after the name
// as spelled).
struct StagedRecord {
  Frn frn;
  Frn parent_frn;
  uint64_t size;
  uint64_t alloc_size;
  int64_t mtime_ms;
  uint64_t inode;   // as ScanRecord::inode
  bool is_dir;
  bool extra_link;  // decided before (a cache file says so)
  const char* lower;
  bool unreadable;
};

// The first 16 bytes of the lower-cased name, big-endian and 0-padded, in two
// integers: names of one folder tree often share their first 8 bytes
// ("file-000", "img_2019"), and a comparison that stops in the key reads no
// other memory.
struct SortKey {
  uint64_t prefix;
  uint64_t prefix_next;
  uint32_t lower_length;
  uint32_t name_length;   // of the name as spelled
  uint32_t position;      // enumeration order of the scan
};

constexpr size_t KEY_PREFIX_BYTES = 16;

uint64_t name_prefix(const char* bytes, size_t length) {
  if (length >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < length ? static_cast<unsigned char>(bytes[i]) : 0u);
  return prefix;
}

// Byte order, a proper prefix first; ties broken by position, which makes the
// unstable sorts behave as a stable one. Only names that share their first 16
// bytes are compared in the staged blocks.
struct KeyOrder {
  const StagedRecord* staged;

  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.prefix_next != b.prefix_next) return a.prefix_next < b.prefix_next;
    const size_t common = std::min(a.lower_length, b.lower_length);
    if (common > KEY_PREFIX_BYTES) {
      int c = std::memcmp(staged[a.position].lower + KEY_PREFIX_BYTES, staged[b.position].lower + KEY_PREFIX_BYTES,
                          common - KEY_PREFIX_BYTES);
      if (c != 0) return c < 0;
    }
    if (a.lower_length != b.lower_length) return a.lower_length < b.lower_length;
    return a.position < b.position;
  }
};

// Below this many keys a range goes to the comparison sort.
constexpr size_t RADIX_MIN_KEYS = 64;

// Byte `at` (0 to 15) of a key's 16-byte prefix.
unsigned key_byte(const SortKey& k, size_t at) {
  const uint64_t word = at < 8 ? k.prefix : k.prefix_next;
  return static_cast<unsigned>(word >> (56 - 8 * (at % 8))) & 0xFF;
}

// Sorts [begin, end), whose keys share their first `at` bytes and lie in
// enumeration order, by distributing them stably on byte `at`, then on the
// next within each part, and so on; a small range, or one whose keys share
// all 16 bytes, goes to the comparison sort, which is skipped when the range
// is in order already (names that are spelled alike, in enumeration order).
// A run of names that begin alike costs a counting pass per shared byte
// instead of a comparison sort of the whole run. `spare` has room for the
// range.
void radix_sort(SortKey* begin, SortKey* end, SortKey* spare, size_t at, KeyOrder less) {
  size_t n = static_cast<size_t>(end - begin);
  std::array<uint32_t, 257> starts;
  for (;; ++at) {
    if (n < 2) return;
    if (n < RADIX_MIN_KEYS || at == KEY_PREFIX_BYTES) {
      if (!std::is_sorted(begin, end, less)) std::sort(begin, end, less);
      return;
    }
    starts.fill(0);
    for (const SortKey* k = begin; k != end; ++k) ++starts[key_byte(*k, at) + 1];
    if (starts[key_byte(*begin, at) + 1] != n) break;  // else every key has this byte: on to the next
  }
  for (size_t b = 1; b <= 256; ++b) starts[b] += starts[b - 1];
  std::array<uint32_t, 256> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (const SortKey* k = begin; k != end; ++k) spare[next[key_byte(*k, at)]++] = *k;
  std::copy(spare, spare + n, begin);
  for (size_t b = 0; b < 256; ++b) {
    radix_sort(begin + starts[b], begin + starts[b + 1], spare + starts[b], at + 1, less);
  }
}

// How many of the first `k` items of the merge of a[0, m) and b[0, l) come
// from `a` (the order is total, so the split is unique).
size_t merge_split(const SortKey* a, size_t m, const SortKey* b, size_t l, size_t k, KeyOrder less) {
  size_t low = k > l ? k - l : 0, high = std::min(k, m);
  while (low < high) {
    const size_t i = low + (high - low) / 2;
    if (less(a[i], b[k - i - 1])) {
      low = i + 1;
    } else {
      high = i;
    }
  }
  return low;
}

// Sorts [begin, end) on all threads: equal parts sorted at once, then merged
// pairwise, each merge cut into pieces of equal output that threads take in
// turn. For a bucket that holds much of the index (a tree whose names all
// begin alike), which one thread would otherwise sort alone. `spare` has room
// for the range.
void sort_in_parallel(SortKey* begin, SortKey* end, SortKey* spare, KeyOrder less) {
  const size_t n = static_cast<size_t>(end - begin);
  size_t parts = 1;
  while (parts < 2 * size_t{parallel_thread_count()}) parts *= 2;
  parts = std::min(parts, std::max<size_t>(1, n / GRAIN));
  const auto part_start = [&](size_t p) { return n * p / parts; };
  parallel_tasks(parts, /*parallel=*/true, [&](size_t p) {
    radix_sort(begin + part_start(p), begin + part_start(p + 1), spare + part_start(p), /*at=*/1, less);
  });
  SortKey* from = begin;
  SortKey* to = spare;
  for (size_t width = 1; width < parts; width *= 2) {
    // Every round is cut into `parts` pieces whatever the number of merges.
    const size_t merges = (parts + 2 * width - 1) / (2 * width);
    const size_t pieces_per_merge = std::max<size_t>(1, parts / merges);
    parallel_tasks(merges * pieces_per_merge, /*parallel=*/true, [&](size_t task) {
      const size_t pair = task / pieces_per_merge, piece = task % pieces_per_merge;
      const size_t lo = part_start(2 * pair * width), mid = part_start(std::min(parts, (2 * pair + 1) * width));
      const size_t hi = part_start(std::min(parts, (2 * pair + 2) * width));
      const size_t m = mid - lo, l = hi - mid, total = m + l;
      const size_t k0 = total * piece / pieces_per_merge, k1 = total * (piece + 1) / pieces_per_merge;
      const size_t i0 = merge_split(from + lo, m, from + mid, l, k0, less);
      const size_t i1 = merge_split(from + lo, m, from + mid, l, k1, less);
      std::merge(from + lo + i0, from + lo + i1, from + mid + (k0 - i0), from + mid + (k1 - i1), to + lo + k0, less);
    });
    std::swap(from, to);
  }
  if (from != begin) {
    parallel_chunks(n, [&](size_t b, size_t e, size_t) { std::copy(from + b, from + e, begin + b); });
  }
}

// Turns per-chunk counts of each bucket into the place where each chunk's
// first item of that bucket goes, chunk after chunk within a bucket, and
// answers where each bucket starts (the last element: the item count).
template <size_t BUCKETS>
std::array<uint32_t, BUCKETS + 1> scatter_places(std::vector<std::array<uint32_t, BUCKETS>>& at) {
  std::array<uint32_t, BUCKETS + 1> starts{};
  for (size_t b = 0; b < BUCKETS; ++b) {
    uint32_t place = starts[b];
    for (std::array<uint32_t, BUCKETS>& counts : at) {
      const uint32_t here = counts[b];
      counts[b] = place;
      place += here;
    }
    starts[b + 1] = place;
  }
  return starts;
}

// Distributes the keys by their first byte (chunks counted and scattered in
// parallel, each chunk writing to its own places), then sorts the buckets on
// several threads, the largest first so that the phase does not end waiting
// for one big bucket. A bucket larger than a thread's share of the keys is
// sorted by all threads together before the others.
void sort_keys(RawArray<SortKey>& keys, KeyOrder less) {
  const size_t n = keys.size();
  if (n < MIN_PARALLEL) {
    std::sort(keys.begin(), keys.end(), less);
    return;
  }
  constexpr size_t BUCKETS = 256;
  std::vector<std::array<uint32_t, BUCKETS>> at(chunk_count(n));
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    std::array<uint32_t, BUCKETS>& counts = at[chunk];
    counts.fill(0);
    for (size_t i = begin; i < end; ++i) ++counts[keys[i].prefix >> 56];
  });
  const std::array<uint32_t, BUCKETS + 1> starts = scatter_places(at);
  RawArray<SortKey> sorted(n);
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    std::array<uint32_t, BUCKETS>& next = at[chunk];
    for (size_t i = begin; i < end; ++i) sorted[next[keys[i].prefix >> 56]++] = keys[i];
  });
  std::array<uint32_t, BUCKETS> order;
  for (size_t b = 0; b < BUCKETS; ++b) order[b] = static_cast<uint32_t>(b);
  const auto bucket_size = [&](uint32_t b) -> size_t { return starts[b + 1] - starts[b]; };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bucket_size(a) > bucket_size(b); });
  // The bucket's own stretch of the scattered-from array is free by now.
  const size_t thread_share = std::max<size_t>(MIN_PARALLEL, n / parallel_thread_count());
  size_t large = 0;
  for (; large < BUCKETS && bucket_size(order[large]) > thread_share; ++large) {
    const uint32_t b = order[large];
    sort_in_parallel(sorted.begin() + starts[b], sorted.begin() + starts[b + 1], keys.begin() + starts[b], less);
  }
  parallel_tasks(BUCKETS - large, /*parallel=*/true, [&](size_t t) {
    const uint32_t b = order[large + t];
    radix_sort(sorted.begin() + starts[b], sorted.begin() + starts[b + 1], keys.begin() + starts[b], /*at=*/1, less);
  });
  keys.swap(sorted);
}

Error too_many_records(uint64_t count) {
  return make_error(fmt::format(
      "too many entries for one index ({} entries, at most {}) — index a smaller folder", count,
      MAX_INDEX_RECORDS));
}

Error names_too_large() {
  return make_error("the names of this location take more than 4 GiB — index a smaller folder");
}

// Writes the folder totals into `dir_bytes`: one entry per record with a total
// (`nonzero` of them), the parents without a record, and the root.
void store_dir_totals(VolumeIndex& index, std::span<const uint64_t> total, size_t nonzero,
                      const FrnMap<uint64_t>& unknown, uint64_t root_total) {
  const size_t n = total.size();
  // Records of distinct Frns going into an empty map never meet on a key, so
  // their entries can go in on several threads (the one key ~0 the map keeps
  // apart goes in afterwards).
  const bool concurrent = n >= MIN_PARALLEL && index.dir_bytes.empty() && index.by_frn.size() == n;
  reserve_in_parallel(index.dir_bytes, nonzero + unknown.size() + 1);
  if (concurrent) {
    constexpr uint64_t KEPT_APART = ~uint64_t{0};
    std::atomic<size_t> inserted{0};
    std::atomic<uint64_t> kept_apart_total{0};
    parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
      size_t chunk_inserted = 0;
      for (size_t i = begin; i < end; ++i) {
        if (total[i] == 0) continue;
        const Frn frn = index.records[i].frn;
        if (frn == KEPT_APART) {
          kept_apart_total.store(total[i], std::memory_order_relaxed);
        } else {
          chunk_inserted += index.dir_bytes.insert_new_concurrently(frn, total[i]) ? 1 : 0;
        }
      }
      inserted.fetch_add(chunk_inserted, std::memory_order_relaxed);
    });
    index.dir_bytes.finish_concurrent_inserts(inserted.load());
    if (kept_apart_total.load() != 0) index.dir_bytes[KEPT_APART] = kept_apart_total.load();
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (total[i] != 0) index.dir_bytes[index.records[i].frn] = total[i];
    }
  }
  unknown.for_each([&](uint64_t frn, uint64_t bytes) {
    uint64_t& t = index.dir_bytes[frn];
    t = sat_add_u64(t, bytes);
  });
  // The location's own folder counts in its total, as du counts it.
  root_total = sat_add_u64(root_total, index.root_alloc_size);
  if (root_total != 0) index.dir_bytes[ROOT_FRN] = root_total;
}

// Folder totals (see the file comment): per-folder sums of the files' allocated
// bytes, whole at any depth. `parents` holds the parent links of
// parent_record_indexes, possibly with cycles cut (break_parent_cycles): a
// missing link to a parent that has a live record is such a cut, and the sums
// go no further there. A record's total reaches its parent once all records
// linked to it have brought theirs (leaves first, in one linear pass); what
// remains then are the members of uncut cycles, and each of them holds the
// whole of what reached its cycle, so that a cycle credits each folder once.
void fill_dir_bytes(VolumeIndex& index, const std::vector<uint32_t>& parents) {
  const size_t n = index.records.size();
  std::vector<uint64_t> own, total;  // bytes of the files directly in record i; its total
  reserve_huge(own, n);
  reserve_huge(total, n);
  own.assign(n, 0);
  total.assign(n, 0);
  uint64_t root_total = 0;
  FrnMap<uint64_t> unknown;  // parents without a record: their entry, no climb
  std::vector<uint32_t> waiting(n, 0);  // linked records whose totals have not come in
  for (size_t i = 0; i < n; ++i) {
    if (parents[i] != NO_RECORD) ++waiting[parents[i]];
    const IndexRecord& r = index.records[i];
    const uint64_t bytes = counted_bytes(r);
    if (bytes == 0) continue;
    if (r.is_dir) {  // a folder's own blocks are in its own total, which climbs
      own[i] = sat_add_u64(own[i], bytes);
    } else if (r.parent_frn == ROOT_FRN) {
      root_total = sat_add_u64(root_total, bytes);
    } else if (parents[i] != NO_RECORD) {
      own[parents[i]] = sat_add_u64(own[parents[i]], bytes);
    } else if (!index.by_frn.contains(r.parent_frn)) {  // else a link cut in a cycle: no credit
      uint64_t& sum = unknown[r.parent_frn];
      sum = sat_add_u64(sum, bytes);
    }
  }
  std::vector<uint32_t> ready;
  for (size_t i = 0; i < n; ++i) {
    total[i] = own[i];
    if (waiting[i] == 0) ready.push_back(static_cast<uint32_t>(i));
  }
  // A total moves up only from a folder: a file's bytes are in its folder's own.
  const auto pass_up = [&](uint32_t i, uint64_t bytes) {
    if (bytes == 0) return;
    const Frn up = index.records[i].parent_frn;
    if (up == ROOT_FRN) {
      root_total = sat_add_u64(root_total, bytes);
    } else if (parents[i] != NO_RECORD) {
      total[parents[i]] = sat_add_u64(total[parents[i]], bytes);
    } else if (!index.by_frn.contains(up)) {  // else a link cut in a cycle: the sum ends here
      uint64_t& sum = unknown[up];
      sum = sat_add_u64(sum, bytes);
    }
  };
  while (!ready.empty()) {
    const uint32_t i = ready.back();
    ready.pop_back();
    pass_up(i, total[i]);
    if (parents[i] != NO_RECORD && --waiting[parents[i]] == 0) ready.push_back(parents[i]);
  }
  // Uncut cycles: every member still waits for the member below it.
  for (size_t start = 0; start < n; ++start) {
    if (waiting[start] == 0) continue;
    uint64_t ring = 0;
    uint32_t i = static_cast<uint32_t>(start);
    do {
      ring = sat_add_u64(ring, total[i]);
      i = parents[i];
    } while (i != start);
    do {
      total[i] = ring;
      waiting[i] = 0;
      i = parents[i];
    } while (i != start);
  }
  std::vector<uint64_t>().swap(own);
  size_t nonzero = 0;
  for (uint64_t t : total) nonzero += t != 0;
  store_dir_totals(index, total, nonzero, unknown, root_total);
}

// Adds `bytes` to `cell`, saturating, where other threads add to it too.
void add_shared(uint64_t& cell, uint64_t bytes) {
  std::atomic_ref<uint64_t> sum(cell);
  uint64_t seen = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(seen, sat_add_u64(seen, bytes), std::memory_order_relaxed)) {
  }
}

// The first step of the folder totals on several threads: each record's own
// bytes credited to its folder's total (a folder's own blocks to its own), a
// run of records at a time, for the marks pass to call while it holds their
// rows; a file below the root or below a folder without a record credits its
// chunk's own sums.
struct FolderCredits {
  RawArray<uint64_t> total;
  std::vector<uint64_t> root_sums;
  std::vector<FrnMap<uint64_t>> unknown_sums;

  explicit FolderCredits(size_t n) : total(n), root_sums(chunk_count(n), 0), unknown_sums(chunk_count(n)) {
    parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
      std::fill(total.begin() + begin, total.begin() + end, uint64_t{0});
    });
  }

  // Records [begin, end) of parallel chunk `chunk`; one thread at a time per chunk.
  void credit(const VolumeIndex& index, const std::vector<uint32_t>& parents, size_t begin, size_t end,
              size_t chunk) {
    uint64_t root_sum = root_sums[chunk];
    for (size_t i = begin; i < end; ++i) {
      // The parents' totals lie anywhere in memory: their lines are asked for ahead.
      if (i + PREFETCH_AHEAD < end && parents[i + PREFETCH_AHEAD] != NO_RECORD) {
        __builtin_prefetch(&total[parents[i + PREFETCH_AHEAD]], 1);
      }
      const IndexRecord& r = index.records[i];
      const uint64_t bytes = counted_bytes(r);
      if (bytes == 0) continue;
      if (r.is_dir) {  // a folder's own blocks are in its own total, which climbs
        add_shared(total[i], bytes);
      } else if (r.parent_frn == ROOT_FRN) {
        root_sum = sat_add_u64(root_sum, bytes);
      } else if (parents[i] != NO_RECORD) {
        add_shared(total[parents[i]], bytes);
      } else if (!index.by_frn.contains(r.parent_frn)) {
        uint64_t& sum = unknown_sums[chunk][r.parent_frn];
        sum = sat_add_u64(sum, bytes);
      }
    }
    root_sums[chunk] = root_sum;
  }
};

// The folder totals as fill_dir_bytes computes them, on several threads, for
// an index whose records all lie fewer than MAX_PATH_COMPONENTS ancestors
// below the top of their chain (`depths[i]`, each record's count of
// ancestors, which marks count no further): then a record's total
// is the sum of the files below it, and the totals can be summed one level of
// depth at a time, the deepest first, each record adding its total to its
// parent's once. `credits` holds every record's own bytes credited already.
// False, with nothing changed, for a deeper index.
bool fill_dir_bytes_by_level(VolumeIndex& index, const std::vector<uint32_t>& parents,
                             const std::vector<uint8_t>& depths, FolderCredits& credits) {
  const size_t n = index.records.size();
  if (depths.size() != n || credits.total.size() != n) return false;
  const size_t chunks = chunk_count(n);
  constexpr size_t LEVELS = MAX_PATH_COMPONENTS;
  std::vector<std::array<uint32_t, LEVELS>> at(chunks);
  std::atomic<bool> too_deep{false};
  RawArray<uint64_t>& total = credits.total;
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    std::array<uint32_t, LEVELS>& counts = at[chunk];
    counts.fill(0);
    for (size_t i = begin; i < end; ++i) {
      if (depths[i] >= LEVELS) {
        too_deep.store(true, std::memory_order_relaxed);
        return;
      }
      ++counts[depths[i]];
    }
  });
  if (too_deep.load()) return false;
  const std::array<uint32_t, LEVELS + 1> level_starts = scatter_places(at);
  RawArray<uint32_t> by_level(n);
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    std::array<uint32_t, LEVELS>& next = at[chunk];
    for (size_t i = begin; i < end; ++i) by_level[next[depths[i]]++] = static_cast<uint32_t>(i);
  });
  const std::vector<uint64_t>& root_sums = credits.root_sums;
  const std::vector<FrnMap<uint64_t>>& unknown_sums = credits.unknown_sums;
  // Each level adds its totals to the level above, the deepest first, in one
  // round of chunks per level on one set of threads; level 0 holds the tops.
  std::vector<size_t> level_chunks;
  for (size_t d = LEVELS; d-- > 1;) level_chunks.push_back(chunk_count(level_starts[d + 1] - level_starts[d]));
  parallel_rounds(level_chunks, n >= MIN_PARALLEL, [&](size_t round, size_t chunk) {
    const size_t d = LEVELS - 1 - round;
    const size_t begin = level_starts[d] + chunk * GRAIN, end = std::min<size_t>(level_starts[d + 1], begin + GRAIN);
    for (size_t k = begin; k < end; ++k) {
      if (k + PREFETCH_AHEAD < end) {
        const uint32_t ahead = by_level[k + PREFETCH_AHEAD];
        __builtin_prefetch(&total[ahead]);
        __builtin_prefetch(&parents[ahead]);
      }
      const uint32_t i = by_level[k];
      if (total[i] != 0) add_shared(total[parents[i]], total[i]);
    }
  });
  uint64_t root_total = 0;
  for (uint64_t sum : root_sums) root_total = sat_add_u64(root_total, sum);
  FrnMap<uint64_t> unknown;
  for (const FrnMap<uint64_t>& sums : unknown_sums) {
    sums.for_each([&](uint64_t frn, uint64_t bytes) {
      uint64_t& sum = unknown[frn];
      sum = sat_add_u64(sum, bytes);
    });
  }
  for (size_t k = level_starts[0]; k < level_starts[1]; ++k) {
    const uint32_t i = by_level[k];
    if (total[i] == 0) continue;
    const Frn up = index.records[i].parent_frn;
    if (up == ROOT_FRN) {
      root_total = sat_add_u64(root_total, total[i]);
    } else if (!index.by_frn.contains(up)) {
      uint64_t& sum = unknown[up];
      sum = sat_add_u64(sum, total[i]);
    }
  }
  by_level.release();
  std::vector<size_t> chunk_entries(chunks, 0);
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    size_t entries = 0;
    for (size_t i = begin; i < end; ++i) entries += total[i] != 0;
    chunk_entries[chunk] = entries;
  });
  size_t nonzero = 0;
  for (size_t e : chunk_entries) nonzero += e;
  store_dir_totals(index, std::span<const uint64_t>(total.begin(), total.size()), nonzero, unknown, root_total);
  return true;
}

}  // namespace

bool fits_index_limits(uint64_t records, uint64_t name_bytes, uint64_t lower_bytes) {
  return records <= MAX_INDEX_RECORDS && name_bytes <= MAX_ARENA_BYTES &&
         lower_bytes <= MAX_ARENA_BYTES;
}

std::string_view VolumeIndex::name(uint32_t i) const {
  const size_t begin = records[i].name_offset;
  const size_t end = i + 1 < records.size() ? records[i + 1].name_offset : names.size();
  return std::string_view(names).substr(begin, end - begin - 1);
}

std::string_view VolumeIndex::lower_name(uint32_t i) const {
  const size_t begin = name_offsets[i];
  const size_t end = i + 1 < name_offsets.size() ? name_offsets[i + 1] : name_arena.size();
  return std::string_view(name_arena).substr(begin, end - begin - 1);
}

uint64_t VolumeIndex::folder_bytes(Frn frn) const {
  const uint64_t* bytes = dir_bytes.find(frn);
  return bytes ? *bytes : 0;
}

const IndexRecord* VolumeIndex::find(Frn frn) const {
  const uint32_t* i = by_frn.find(frn);
  return i ? &records[*i] : nullptr;
}

IndexRecord* VolumeIndex::find(Frn frn) {
  const uint32_t* i = by_frn.find(frn);
  return i ? &records[*i] : nullptr;
}

void renew_generation(VolumeIndex& index) {
  static std::atomic<uint64_t> last{0};
  index.generation = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void recount_index(VolumeIndex& index) {
  index.files = 0;
  index.dirs = 0;
  index.total_bytes = 0;
  for (const IndexRecord& r : index.records) {
    if (r.deleted) continue;
    if (r.is_dir) {
      ++index.dirs;
    } else {
      ++index.files;
    }
    index.total_bytes = sat_add_u64(index.total_bytes, counted_bytes(r));
  }
  fill_parent_index(index);
  std::vector<uint32_t> parents = index.parent_index;
  break_parent_cycles(parents);
  index.dir_bytes.clear();
  fill_dir_bytes(index, parents);
}

uint64_t LinkNames::set(Frn frn, uint64_t inode) {
  uint64_t before = 0;
  if (auto it = inode_of.find(frn); it != inode_of.end()) {
    before = it->second;
    if (before == inode) return before;
    std::vector<Frn>& group = names_of[before];
    std::erase(group, frn);
    if (group.empty()) names_of.erase(before);
    inode_of.erase(it);
  }
  if (inode != 0) {
    inode_of.emplace(frn, inode);
    names_of[inode].push_back(frn);
  }
  return before;
}

uint32_t VolumeIndex::push_record(IndexRecord record, std::string_view name) {
  std::string lower = to_lower_full(name);
  if (!fits_index_limits(uint64_t{records.size()} + 1, uint64_t{names.size()} + name.size() + 1,
                         uint64_t{name_arena.size()} + lower.size() + 1)) {
    return NO_RECORD;
  }
  grow_for_one_more(records, 1);
  grow_for_one_more(name_offsets, 1);
  grow_for_one_more(names, name.size() + 1);
  grow_for_one_more(name_arena, lower.size() + 1);
  record.name_offset = static_cast<uint32_t>(names.size());
  names.append(name);
  names.push_back('\0');
  if (extension_codes.size() == records.size()) {
    grow_for_one_more(extension_codes, 1);
    extension_codes.push_back(extension_code(lower));
  }
  if (mtime_buckets.size() == records.size()) {
    grow_for_one_more(mtime_buckets, 1);
    mtime_buckets.push_back(mtime_bucket(record.mtime_ms));
  }
  if (record_flags.size() == records.size()) {
    grow_for_one_more(record_flags, 1);
    record_flags.push_back(record_flags_of(record));
  }
  const bool folders = folders_in_step();
  if (folders && record.is_dir) {
    grow_for_one_more(folder_records, 1);
    grow_for_one_more(folder_lookup, 1);
    grow_for_one_more(folder_parents, 1);
  }
  if (folders) grow_for_one_more(parent_folders, 1);
  name_offsets.push_back(static_cast<uint32_t>(name_arena.size()));
  name_arena.append(lower);
  name_arena.push_back('\0');
  records.push_back(record);
  const uint32_t i = static_cast<uint32_t>(records.size() - 1);
  if (folders) {
    // Linked for real once the caller has its parent_index entry.
    if (record.is_dir) {
      folder_lookup.push_back(uint64_t{i} << 32 | folder_records.size());
      folder_records.push_back(i);
      folder_parents.push_back(FOLDER_ORPHAN);
    }
    parent_folders.push_back(FOLDER_ORPHAN);
  }
  return i;
}

void VolumeIndex::sync_record_flags(uint32_t i) {
  if (record_flags.size() == records.size() && i < records.size()) record_flags[i] = record_flags_of(records[i]);
}

uint32_t VolumeIndex::folder_number(uint32_t i) const {
  const auto it = std::lower_bound(folder_lookup.begin(), folder_lookup.end(), uint64_t{i} << 32);
  return it != folder_lookup.end() && (*it >> 32) == i ? static_cast<uint32_t>(*it) : FOLDER_NONE;
}

namespace {
// The folder code of record i's parent by parent_index.
uint32_t parent_folder_code(const VolumeIndex& index, uint32_t i) {
  const uint32_t p = index.parent_index[i];
  if (p == NO_RECORD) return index.records[i].parent_frn == ROOT_FRN ? FOLDER_ROOT : FOLDER_ORPHAN;
  if (p >= index.records.size() || !index.records[p].is_dir) return FOLDER_NONE;
  return index.folder_number(p);
}
}  // namespace

void VolumeIndex::link_parent_folder(uint32_t i) {
  if (!folders_in_step() || parent_index.size() != records.size() || i >= records.size()) return;
  parent_folders[i] = parent_folder_code(*this, i);
  if (records[i].is_dir) {
    const uint32_t f = folder_number(i);
    if (f < folder_parents.size()) folder_parents[f] = parent_folders[i];
  }
}

// Folders are numbered a level at a time from the root (a folder below a
// break counts its levels from the break; those of a cycle come last), so
// that a pass in folder order meets a folder's parent before it. A folder made
// later takes the next number, after its parent too; only a folder moved below
// a newer one breaks the order, which the passes over folders allow for.
void fill_folder_columns(VolumeIndex& index) {
  fill_folder_columns(index, folders_in_record_order(index));
}

std::vector<uint32_t> folders_in_record_order(const VolumeIndex& index) {
  const size_t n = index.records.size();
  std::vector<std::vector<uint32_t>> found(chunk_count(n));
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    for (size_t i = begin; i < end; ++i) {
      if (index.records[i].is_dir) found[chunk].push_back(static_cast<uint32_t>(i));
    }
  });
  size_t folders = 0;
  for (const std::vector<uint32_t>& part : found) folders += part.size();
  std::vector<uint32_t> all;
  all.reserve(folders);
  for (const std::vector<uint32_t>& part : found) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void fill_folder_columns(VolumeIndex& index, std::vector<uint32_t> in_record_order) {
  const size_t n = index.records.size();
  index.folder_records.clear();
  index.folder_lookup.clear();
  index.parent_folders.clear();
  index.folder_parents.clear();
  if (index.parent_index.size() != n) return;
  // In record order first: the record of each folder, and per record its folder.
  const size_t folders = in_record_order.size();
  std::vector<uint32_t> number_of(n, FOLDER_NONE);
  for (size_t f = 0; f < folders; ++f) number_of[in_record_order[f]] = static_cast<uint32_t>(f);
  auto parent_of = [&](uint32_t f) -> uint32_t {  // FOLDER_ codes, or a folder in record order
    const uint32_t r = in_record_order[f];
    const uint32_t p = index.parent_index[r];
    if (p == NO_RECORD) return index.records[r].parent_frn == ROOT_FRN ? FOLDER_ROOT : FOLDER_ORPHAN;
    return p < n ? number_of[p] : FOLDER_NONE;
  };
  // Levels: 1 below the root or a break, 0 unknown yet, CYCLE_LEVEL for a
  // chain that never ends within a path's length.
  constexpr uint16_t CYCLE_LEVEL = MAX_PATH_COMPONENTS + 2;
  std::vector<uint16_t> level(folders, 0);
  std::vector<uint32_t> stack;
  for (size_t start = 0; start < folders; ++start) {
    if (level[start] != 0) continue;
    stack.clear();
    uint16_t base = CYCLE_LEVEL;
    for (uint32_t f = static_cast<uint32_t>(start);;) {
      if (stack.size() > MAX_PATH_COMPONENTS) break;
      stack.push_back(f);
      const uint32_t parent = parent_of(f);
      if (parent >= folders) {
        base = 0;
        break;
      }
      if (level[parent] != 0) {
        base = level[parent];
        break;
      }
      f = parent;
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      base = base >= CYCLE_LEVEL ? CYCLE_LEVEL : static_cast<uint16_t>(base + 1);
      level[*it] = std::min<uint16_t>(base, CYCLE_LEVEL);
    }
  }
  // Numbered by level, in record order within one.
  std::vector<uint32_t> at_level(CYCLE_LEVEL + 2, 0);
  for (uint16_t l : level) ++at_level[l + 1];
  for (size_t l = 1; l < at_level.size(); ++l) at_level[l] += at_level[l - 1];
  std::vector<uint32_t> renumbered(folders);
  index.folder_records.resize(folders);
  for (size_t f = 0; f < folders; ++f) {
    const uint32_t to = at_level[level[f]]++;
    renumbered[f] = to;
    index.folder_records[to] = in_record_order[f];
  }
  index.folder_lookup.resize(folders);
  for (size_t f = 0; f < folders; ++f) index.folder_lookup[f] = uint64_t{in_record_order[f]} << 32 | renumbered[f];
  reserve_huge(index.parent_folders, n);
  index.parent_folders.resize(n);
  index.folder_parents.resize(folders);
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t p = index.parent_index[i];
      uint32_t code;
      if (p == NO_RECORD) code = index.records[i].parent_frn == ROOT_FRN ? FOLDER_ROOT : FOLDER_ORPHAN;
      else if (p >= n) code = FOLDER_NONE;
      else code = number_of[p] == FOLDER_NONE ? FOLDER_NONE : renumbered[number_of[p]];
      index.parent_folders[i] = code;
      if (number_of[i] != FOLDER_NONE) index.folder_parents[renumbered[number_of[i]]] = code;
    }
  });
}

void fill_record_flags(VolumeIndex& index) {
  reserve_huge(index.record_flags, index.records.size());
  index.record_flags.resize(index.records.size());
  parallel_chunks(index.records.size(), [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) index.record_flags[i] = record_flags_of(index.records[i]);
  });
}

void VolumeIndex::set_record_mtime(uint32_t i, int64_t mtime_ms) {
  records[i].mtime_ms = mtime_ms;
  if (i < mtime_buckets.size()) mtime_buckets[i] = mtime_bucket(mtime_ms);
}

void add_root_alloc_size(VolumeIndex& index, uint64_t bytes) {
  if (bytes == 0) return;
  index.root_alloc_size = sat_add_u64(index.root_alloc_size, bytes);
  uint64_t& total = index.dir_bytes[ROOT_FRN];
  total = sat_add_u64(total, bytes);
}

void set_root_alloc_size(VolumeIndex& index, uint64_t bytes) {
  if (bytes == index.root_alloc_size) return;
  uint64_t& total = index.dir_bytes[ROOT_FRN];
  const uint64_t below = total >= index.root_alloc_size ? total - index.root_alloc_size : 0;
  index.root_alloc_size = bytes;
  total = sat_add_u64(below, bytes);
}

size_t VolumeIndex::memory_bytes() const {
  return sizeof(VolumeIndex) + records.capacity() * sizeof(IndexRecord) + names.capacity() +
         name_arena.capacity() + name_offsets.capacity() * sizeof(uint32_t) +
         parent_index.capacity() * sizeof(uint32_t) + extension_codes.capacity() +
         mtime_buckets.capacity() * sizeof(uint16_t) + record_flags.capacity() +
         (folder_records.capacity() + parent_folders.capacity() + folder_parents.capacity()) * sizeof(uint32_t) +
         folder_lookup.capacity() * sizeof(uint64_t) +
         by_frn.memory_bytes() + dir_bytes.memory_bytes() + root.capacity() + method.capacity();
}

namespace {

// The staged form of a scan (see the file comment): sort keys, fields in
// enumeration order, the names with their lower-cased forms in one scratch
// block per chunk, and the byte counts of both arenas.
struct Staging {
  explicit Staging(size_t count) : keys(count), staged(count) {}
  RawArray<SortKey> keys;
  RawArray<StagedRecord> staged;
  std::vector<std::string> scratch;
  uint64_t name_bytes = 0;
  uint64_t lower_bytes = 0;
};

// Stages `count` entries. `chunk_name_bytes` holds the bytes of the names of
// each chunk of GRAIN entries; visit(begin, end, fn) calls fn(i, fields, name)
// for the entries [begin, end) in enumeration order, on several threads at once
// for different ranges.
template <class Visit>
Result<Staging> stage_entries(size_t count, const std::vector<uint64_t>& chunk_name_bytes, Visit&& visit) {
  const size_t chunks = chunk_count(count);
  Staging staging(count);
  for (uint64_t b : chunk_name_bytes) staging.name_bytes += b;
  staging.name_bytes += count;  // one 0 byte after each name
  if (staging.name_bytes > MAX_ARENA_BYTES) return names_too_large();

  // Each lower-cased key once, chunk by chunk: the entry's fields go to a staged
  // array in enumeration order and its name, followed by the lower-cased name,
  // to the chunk's scratch block, in the pass that writes its sort key. The
  // layout below then reads two places per record instead of the scanner's
  // storage, its name and the key's name.
  // The blocks are reserved here, on the calling thread, with room for names
  // that grow by a quarter when lower-cased: memory that worker threads
  // allocate stays with their allocator arenas after it is freed.
  staging.scratch.resize(chunks);
  for (size_t c = 0; c < chunks; ++c) {
    staging.scratch[c].reserve(2 * chunk_name_bytes[c] + chunk_name_bytes[c] / 4 + 64);
  }
  std::vector<uint64_t> lower_bytes(chunks, 0);
  parallel_chunks(count, [&](size_t begin, size_t end, size_t chunk) {
    std::string& block = staging.scratch[chunk];
    const char* const reserved = block.data();
    uint64_t lower = 0;
    visit(begin, end, [&](size_t i, const StagedRecord& fields, std::string_view name) {
      const size_t at = block.size() + name.size();
      block.append(name);
      append_lower_full(block, name);
      const size_t lower_length = block.size() - at;
      const char* lower_name = block.data() + at;
      StagedRecord& staged = staging.staged[i];
      staged = fields;
      staged.lower = lower_name;
      staging.keys[i] = SortKey{name_prefix(lower_name, lower_length),
                                lower_length > 8 ? name_prefix(lower_name + 8, lower_length - 8) : 0,
                                static_cast<uint32_t>(std::min<size_t>(lower_length, MAX_ARENA_BYTES)),
                                static_cast<uint32_t>(name.size()), static_cast<uint32_t>(i)};
      lower += lower_length + 1;
    });
    if (block.data() != reserved) {
      // Lower-casing grew the names past the block's reserve and the block
      // moved: the names lie back to back, so their places follow from the lengths.
      size_t at = 0;
      for (size_t i = begin; i < end; ++i) {
        const SortKey& key = staging.keys[i];
        staging.staged[i].lower = block.data() + at + key.name_length;
        at += key.name_length + key.lower_length;
      }
    }
    lower_bytes[chunk] = lower;
  });
  for (uint64_t b : lower_bytes) staging.lower_bytes += b;
  if (staging.lower_bytes > MAX_ARENA_BYTES) return names_too_large();
  return staging;
}

// A file record that shares its file's number with other names.
struct LinkedName {
  uint64_t inode;
  uint32_t record;
};

// Of the names that share one file number, every one but the name whose full
// path sorts first (bytes) becomes a further name that counts no bytes, so the
// choice does not depend on the order in which a scanner met the names. The
// counters lose the further names' bytes; `by_frn` must be filled.
void mark_extra_links(VolumeIndex& index, std::vector<LinkedName>& links) {
  if (links.size() < 2) return;
  std::sort(links.begin(), links.end(), [](const LinkedName& a, const LinkedName& b) {
    return a.inode != b.inode ? a.inode < b.inode : a.record < b.record;
  });
  std::vector<std::string> paths;
  for (size_t begin = 0, end; begin < links.size(); begin = end) {
    end = begin + 1;
    while (end < links.size() && links[end].inode == links[begin].inode) ++end;
    if (end - begin < 2) continue;
    paths.clear();
    size_t first = begin;
    for (size_t k = begin; k < end; ++k) {
      paths.push_back(record_path(index, index.records[links[k].record].frn));
      const std::string& best = paths[first - begin];
      // Equal paths (only a damaged scan has them) fall to the lower number.
      if (paths.back() < best ||
          (paths.back() == best && index.records[links[k].record].frn < index.records[links[first].record].frn)) {
        first = k;
      }
    }
    for (size_t k = begin; k < end; ++k) {
      IndexRecord& r = index.records[links[k].record];
      if (k == first || r.extra_link) continue;
      index.total_bytes = index.total_bytes >= r.alloc_size ? index.total_bytes - r.alloc_size : 0;
      r.extra_link = 1;
    }
  }
}

// Keeps the file numbers of the names that share one, for the live changes.
void note_link_names(VolumeIndex& index, const std::vector<LinkedName>& links) {
  for (const LinkedName& link : links) index.link_names.set(index.records[link.record].frn, link.inode);
}

// Sorts the staged keys and lays out the records, both arenas, the lookup, the
// marks and the totals of `index`. `release` (when joinable) frees the
// scanner's storage meanwhile and is joined before the index is answered.
Result<VolumeIndex> lay_out_index(VolumeIndex index, Staging&& staging, std::thread release,
                                  const Stopwatch& start, const ExcludeReader& excludes) {
  RawArray<SortKey>& keys = staging.keys;
  RawArray<StagedRecord>& staged = staging.staged;
  const size_t count = keys.size();
  const size_t chunks = chunk_count(count);
  const uint64_t name_bytes = staging.name_bytes;
  const uint64_t lower_total = staging.lower_bytes;
  sort_keys(keys, KeyOrder{staged.begin()});

  // Layout in parallel ranges of the sorted order; each range learns where its
  // names start from one sequential pass over the lengths.
  const ChunkNameStarts starts = chunk_name_starts(count, [&](size_t i) {
    return std::pair<uint64_t, uint64_t>(keys[i].name_length, keys[i].lower_length);
  });
  reserve_huge(index.records, count);
  reserve_huge(index.names, name_bytes);
  reserve_huge(index.name_arena, lower_total);
  reserve_huge(index.name_offsets, count);
  reserve_huge(index.extension_codes, count);
  reserve_huge(index.mtime_buckets, count);
  index.records.resize(count);
  index.names.resize(name_bytes);
  index.name_arena.resize(lower_total);
  index.name_offsets.resize(count);
  index.extension_codes.resize(count);
  index.mtime_buckets.resize(count);
  std::vector<RecordTally> tallies(chunks);
  std::vector<std::vector<LinkedName>> linked(chunks);
  parallel_chunks(count, [&](size_t begin, size_t end, size_t chunk) {
    size_t names_at = starts.names[chunk], lower_at = starts.lower[chunk];
    RecordTally tally;
    for (size_t i = begin; i < end; ++i) {
      if (i + PREFETCH_AHEAD < end) {
        __builtin_prefetch(&staged[keys[i + PREFETCH_AHEAD].position]);
      }
      // Its staged fields were asked for earlier, so the name's place is at hand.
      if (i + PREFETCH_AHEAD / 2 < end) {
        const SortKey& ahead = keys[i + PREFETCH_AHEAD / 2];
        __builtin_prefetch(staged[ahead.position].lower - ahead.name_length);
      }
      const SortKey& key = keys[i];
      const StagedRecord& scanned = staged[key.position];
      IndexRecord record;  // written whole: the array was made unwritten
      record.frn = scanned.frn;
      record.parent_frn = scanned.parent_frn;
      record.size = scanned.size;
      record.alloc_size = scanned.alloc_size;
      record.mtime_ms = scanned.mtime_ms;
      record.is_dir = scanned.is_dir ? 1 : 0;
      record.extra_link = scanned.extra_link && !scanned.is_dir ? 1 : 0;
      if (scanned.inode != 0 && !scanned.is_dir) linked[chunk].push_back(LinkedName{scanned.inode, static_cast<uint32_t>(i)});
      record.unreadable = scanned.unreadable ? 1 : 0;
      record.name_offset = static_cast<uint32_t>(names_at);
      std::memcpy(index.names.data() + names_at, scanned.lower - key.name_length, key.name_length);
      names_at += key.name_length;
      index.names[names_at++] = '\0';
      index.name_offsets[i] = static_cast<uint32_t>(lower_at);
      std::memcpy(index.name_arena.data() + lower_at, scanned.lower, key.lower_length);
      index.extension_codes[i] = extension_code(std::string_view(scanned.lower, key.lower_length));
      index.mtime_buckets[i] = mtime_bucket(scanned.mtime_ms);
      lower_at += key.lower_length;
      index.name_arena[lower_at++] = '\0';
      tally.add(scanned.is_dir, counted_bytes(record));
      index.records[i] = record;
    }
    tallies[chunk] = tally;
  });
  set_counters(index, tallies);
  std::vector<LinkedName> links;
  for (std::vector<LinkedName>& part : linked) links.insert(links.end(), part.begin(), part.end());
  std::vector<std::vector<LinkedName>>().swap(linked);
  // The scratch storage goes before the lookup, the marks and the totals are
  // computed, which keeps the peak of a large build lower.
  keys.release();
  staged.release();
  std::vector<std::string>().swap(staging.scratch);

  reserve_in_parallel(index.by_frn, count);
  // A scan names each Frn once (a repeat, if any, keeps its last record, as the
  // loop in order gives).
  const auto frn_of = [&](size_t i) { return index.records[i].frn; };
  if (!(count >= MIN_PARALLEL && place_distinct_frns(index.by_frn, count, frn_of))) {
    for (uint32_t i = 0; i < count; ++i) {
      if (i + PREFETCH_AHEAD < count) index.by_frn.prefetch(index.records[i + PREFETCH_AHEAD].frn);
      index.by_frn[index.records[i].frn] = i;
    }
  }

  mark_extra_links(index, links);
  note_link_names(index, links);
  mark_and_total_index(index, excludes);
  if (release.joinable()) release.join();
  set_build_time(index, start);
  return index;
}

}  // namespace

void fill_parent_index(VolumeIndex& index) {
  index.parent_index = parent_record_indexes(index);
  const size_t n = index.records.size();
  std::atomic<bool> owned{true};
  // by_frn holds only Frns of records: as many entries as records means every
  // record has a number of its own, and no lookup is needed to tell.
  const bool distinct = index.by_frn.size() == n;
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end && owned.load(std::memory_order_relaxed); ++i) {
      const IndexRecord& r = index.records[i];
      if (r.deleted) continue;
      bool own = r.frn <= FRN_MASK && r.frn != ROOT_FRN;
      if (own && !distinct) {
        const uint32_t* self = index.by_frn.find(r.frn);
        own = self && *self == i;
      }
      if (!own) owned.store(false, std::memory_order_relaxed);
    }
  });
  index.frns_owned = owned.load();
  fill_folder_columns(index);
}

uint32_t lookup_parent_index(const VolumeIndex& index, uint32_t i) {
  const Frn p = index.records[i].parent_frn;
  const uint32_t* j = p == ROOT_FRN ? nullptr : index.by_frn.find(p);
  return j ? *j : NO_RECORD;
}

void mark_and_total_index(VolumeIndex& index, const ExcludeReader& excludes) {
  fill_parent_index(index);
  mark_and_total_linked_index(index, excludes);
}

namespace {
// The bytes after the last '.' of `text`, or nothing without one.
std::optional<std::string_view> last_dot_part(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text.substr(dot + 1);
}
uint8_t code_of_part(std::string_view part) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : part) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return static_cast<uint8_t>(1 + (h ^ h >> 16) % 255);
}
}  // namespace

uint8_t extension_code(std::string_view lower_name) {
  const auto part = last_dot_part(lower_name);
  return part ? code_of_part(*part) : 0;
}

uint8_t extension_code_of_suffix(std::string_view ext) {
  return code_of_part(last_dot_part(ext).value_or(ext));
}

void fill_query_columns(VolumeIndex& index) {
  const size_t n = std::min(index.records.size(), index.name_offsets.size());
  reserve_huge(index.extension_codes, n);
  index.extension_codes.resize(n);
  reserve_huge(index.mtime_buckets, index.records.size());
  index.mtime_buckets.resize(index.records.size());
  parallel_chunks(index.records.size(), [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      if (i < n) index.extension_codes[i] = extension_code(index.lower_name(static_cast<uint32_t>(i)));
      index.mtime_buckets[i] = mtime_bucket(index.records[i].mtime_ms);
    }
  });
}

void mark_and_total_linked_index(VolumeIndex& index, const ExcludeReader& excludes) {
  const std::vector<uint32_t>& parents = index.parent_index;
  std::vector<uint8_t> depths;
  // The folder numbering is one pass in folder order on a thread of its own,
  // while the marks, the query columns and the folder totals take the worker
  // pool: past the list of folders it reads no record's flags, which the marks
  // write. A restore fills parent_index itself; fill_parent_index did the rest.
  {
    std::jthread folders;
    if (!index.folders_in_step()) {
      if (index.records.size() >= MIN_PARALLEL) {
        folders = std::jthread([&index, list = folders_in_record_order(index)]() mutable {
          working_beside_a_phase = true;  // the pool is the marks' and the totals'
          fill_folder_columns(index, std::move(list));
        });
      } else {
        fill_folder_columns(index);
      }
    }
    // The files' bytes are credited to their folders in the marks pass, which
    // holds the records' rows then; the climb follows once every depth is known.
    const size_t n = index.records.size();
    FolderCredits credits(n >= MIN_PARALLEL ? n : 0);
    mark_records(index, resolve_excluded_dirs(index, read_excludes(excludes)), parents, depths,
                 [&](size_t begin, size_t end, size_t chunk) { credits.credit(index, parents, begin, end, chunk); });
    // A build's and a restore's layout fill the query columns as they go.
    if (index.extension_codes.size() != n || index.mtime_buckets.size() != n) fill_query_columns(index);
    if (!fill_dir_bytes_by_level(index, parents, depths, credits)) fill_dir_bytes(index, parents);
  }
}

void set_build_time(VolumeIndex& index, const Stopwatch& start) {
  index.elapsed_ms = static_cast<unsigned __int128>(start.elapsed_whole_ms().count());
}

namespace {

// An index of `root` and `method` with no records yet.
VolumeIndex unbuilt_index(std::string root, std::string_view method) {
  VolumeIndex index;
  index.root = std::move(root);
  index.method = std::string(method);
  return index;
}

}  // namespace

Result<VolumeIndex> try_build_volume_index(std::string root, ScanMap&& scan,
                                           const Stopwatch& start,
                                           std::string_view method, const ExcludeReader& excludes) {
  ScanMap input = std::move(scan);  // released on every path when this returns
  VolumeIndex index = unbuilt_index(std::move(root), method);
  const uint64_t count = input.size();
  if (count > MAX_INDEX_RECORDS) return too_many_records(count);

  std::vector<const ScanMap::value_type*> entries;
  reserve_huge(entries, count);
  std::vector<uint64_t> chunk_name_bytes(chunk_count(count), 0);
  for (const auto& entry : input) {
    chunk_name_bytes[entries.size() / GRAIN] += entry.second.name.size();
    entries.push_back(&entry);
  }
  Result<Staging> staging =
      stage_entries(count, chunk_name_bytes, [&](size_t begin, size_t end, const auto& fn) {
        for (size_t i = begin; i < end; ++i) {
          if (i + PREFETCH_AHEAD < end) __builtin_prefetch(entries[i + PREFETCH_AHEAD]);
          if (i + 4 < end) __builtin_prefetch(entries[i + 4]->second.name.data());
          const auto& [frn, scanned] = *entries[i];
          fn(i, StagedRecord{frn, scanned.parent_frn, scanned.size, scanned.alloc_size, scanned.mtime_ms,
                             scanned.inode, scanned.is_dir, scanned.extra_link, /*lower=*/nullptr,
                             scanned.unreadable},
             scanned.name);
        }
      });
  if (!staging) return std::move(staging).take_error();

  // Nothing reads the scan map from here on. Its nodes (a million small
  // allocations for a million records) are freed on a thread of their own
  // while the index is laid out.
  std::vector<const ScanMap::value_type*>().swap(entries);
  std::thread release;
  if (count >= MIN_PARALLEL) {
    release = std::thread([doomed = std::move(input)]() mutable { ScanMap().swap(doomed); });
  } else {
    ScanMap().swap(input);
  }
  return lay_out_index(std::move(index), std::move(*staging), std::move(release), start, excludes);
}

Result<VolumeIndex> try_build_volume_index(std::string root, ScanList&& scan,
                                           const Stopwatch& start,
                                           std::string_view method, const ExcludeReader& excludes) {
  ScanList input = std::move(scan);  // released on every path when this returns
  VolumeIndex index = unbuilt_index(std::move(root), method);
  index.root_alloc_size = input.root_alloc_size;
  const uint64_t count = input.size();
  if (count > MAX_INDEX_RECORDS) return too_many_records(count);

  // Where each segment starts in enumeration order, and the name bytes per chunk.
  const std::vector<ScanSegment>& segments = input.segments();
  std::vector<size_t> segment_starts;
  segment_starts.reserve(segments.size() + 1);
  std::vector<uint64_t> chunk_name_bytes(chunk_count(count), 0);
  size_t at = 0;
  for (const ScanSegment& segment : segments) {
    segment_starts.push_back(at);
    for (const ScanListEntry& e : segment.entries) chunk_name_bytes[at++ / GRAIN] += e.name_length;
  }
  segment_starts.push_back(at);
  Result<Staging> staging =
      stage_entries(count, chunk_name_bytes, [&](size_t begin, size_t end, const auto& fn) {
        size_t s = static_cast<size_t>(std::upper_bound(segment_starts.begin(), segment_starts.end(), begin) -
                                       segment_starts.begin()) - 1;
        size_t j = begin - segment_starts[s];
        for (size_t i = begin; i < end; ++i, ++j) {
          while (j == segments[s].entries.size()) {
            ++s;
            j = 0;
          }
          const ScanListEntry& e = segments[s].entries[j];
          fn(i, StagedRecord{e.frn, e.parent_frn, e.size, e.alloc_size, e.mtime_ms, e.inode, e.is_dir != 0,
                             /*extra_link=*/false, /*lower=*/nullptr, e.unreadable != 0},
             segments[s].name(e));
        }
      });
  if (!staging) return std::move(staging).take_error();
  input.clear();  // a few large blocks: freed at once
  return lay_out_index(std::move(index), std::move(*staging), std::thread(), start, excludes);
}

namespace {

template <class Scan>
VolumeIndex build_or_empty(std::string root, Scan&& scan, const Stopwatch& start,
                           std::string_view method, const ExcludeReader& excludes) {
  std::string kept_root = root;
  Result<VolumeIndex> built = try_build_volume_index(std::move(root), std::move(scan), start, method, excludes);
  if (built.ok()) return std::move(built).value();
  return unbuilt_index(std::move(kept_root), method);
}

}  // namespace

VolumeIndex build_volume_index(std::string root, ScanMap&& scan, const Stopwatch& start,
                               std::string_view method, const ExcludeReader& excludes) {
  return build_or_empty(std::move(root), std::move(scan), start, method, excludes);
}

VolumeIndex build_volume_index(std::string root, ScanList&& scan, const Stopwatch& start,
                               std::string_view method, const ExcludeReader& excludes) {
  return build_or_empty(std::move(root), std::move(scan), start, method, excludes);
}

bool collect_path_chain(const VolumeIndex& index, Frn frn, std::vector<uint32_t>& chain, size_t usable) {
  chain.clear();
  const size_t limit = std::min(index.records.size(), usable);
  // Chains of ordinary depth are taken as they come; past that depth every
  // record met is remembered, so that a cycle of parent links ends at its first
  // repeat instead of after a fixed number of components.
  std::unordered_set<uint32_t> seen;
  frn &= FRN_MASK;
  while (frn != ROOT_FRN) {
    const uint32_t* i = index.by_frn.find(frn);
    if (!i || *i >= limit) return false;
    if (chain.size() >= MAX_PATH_COMPONENTS) {
      if (seen.empty()) {
        for (size_t k = 0; k < chain.size(); ++k) {
          if (!seen.insert(chain[k]).second) {
            chain.resize(k);  // the cycle closed before this depth
            return false;
          }
        }
      }
      if (!seen.insert(*i).second) return false;
    }
    chain.push_back(*i);
    frn = index.records[*i].parent_frn;
  }
  return true;
}

std::string record_path(const VolumeIndex& index, Frn frn) {
  thread_local std::vector<uint32_t> chain;
  const bool whole = collect_path_chain(index, frn, chain);
  return chain_path(index, chain, whole);
}

std::string chain_path(const VolumeIndex& index, std::span<const uint32_t> chain, bool whole) {
  const PathStyle style = PathStyle::of_root(index.root);
  size_t length = index.root.size() + ORPHAN_COMPONENT.size() + 1;
  for (uint32_t i : chain) length += index.name(i).size() + 1;
  std::string path;
  path.reserve(length);
  path = index.root;
  if (!whole) style.join(path, ORPHAN_COMPONENT);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) style.join(path, index.name(*it));
  return path;
}

std::optional<Frn> find_path_frn(const VolumeIndex& index, std::string_view path) {
  const std::string_view root = index.root;
  if (!starts_with_root(path, root)) return std::nullopt;
  const PathStyle style = PathStyle::of_root(root);
  std::string_view rest = style.trim_separators(path.substr(root.size()));
  Frn current = ROOT_FRN;
  if (rest.empty()) return current;
  while (true) {
    size_t cut = 0;
    while (cut < rest.size() && !style.is_separator(rest[cut])) ++cut;
    const std::string_view component = rest.substr(0, cut);
    if (component.empty()) return std::nullopt;
    const IndexRecord* match = find_child_record(index, current, component, /*folders_only=*/false);
    if (!match) return std::nullopt;
    current = match->frn;
    if (cut == rest.size()) return current;
    rest.remove_prefix(cut + 1);
  }
}

const IndexRecord* find_child_record(const VolumeIndex& index, Frn parent, std::string_view name,
                                     bool folders_only) {
  const PathStyle style = PathStyle::of_root(index.root);
  const uint32_t count = index.record_count();
  for (uint32_t i = 0; i < count; ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted || r.parent_frn != parent || (folders_only && !r.is_dir)) continue;
    if (same_entry_name(style, index.name(i), name)) return &r;
  }
  return nullptr;
}

bool same_entry_name(PathStyle style, std::string_view name, std::string_view typed) {
  return style.is_posix() ? name == typed : ascii_iequals(name, typed);
}

bool starts_with_root(std::string_view path, std::string_view root) {
  return path.size() >= root.size() &&
         same_entry_name(PathStyle::of_root(root), path.substr(0, root.size()), root) &&
         is_char_boundary(path, root.size());
}

}  // namespace vorlisk
