// The start-up load of a cache file, without the detour through a scan map.
//
// Decoding finds the record boundaries in one sequential pass (each record's
// name length says where the next one starts) while another thread makes the
// record arrays, then checks and copies the fixed fields on several threads
// into flat arrays; the names stay in the file's bytes. An Frn map then keeps
// the last record of each Frn in the place of its first, as the scan map's
// insert_or_assign does, and that map becomes the index's by_frn; when no Frn
// repeats, every record keeps its place and the map is filled on several
// threads.
//
// The rebuild lower-cases the names in parallel chunks and checks their order
// in the same pass. A saved index comes back sorted, apart from the records
// that live changes appended: when one sorted run holds most records, only the
// others are sorted and merged into it; otherwise the full build from a scan
// map runs. Records with equal lower-cased names take the order that a build
// from the scan map gives them, its enumeration order: for the standard
// library's map that is its buckets, the one filled last first, and in a
// bucket its keys, the newest first (see enumeration ranks). The test against
// the full build guards this. The layout pass also looks every record's parent
// up; the marks and the folder totals are the build's own steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/little_endian.h"
#include "index/cache_format.h"
#include "index/parallel.h"
#include "platform/memory_hint.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using namespace index_detail;

constexpr uint32_t NO_SLOT = 0xFFFF'FFFFU;

// Hands a file to the reference decoder: its refusal with its reason, or its
// records for the reference rebuild. For files the flat path does not take on
// (damaged ones, and names beyond the 32-bit limits).
Result<FlatCache> decide_by_reference(FlatCache& cache) {
  Result<DecodedCache> decoded = decode_index_cache(cache.bytes);
  if (!decoded.ok()) return std::move(decoded).take_error();
  cache.records = {};
  cache.name_at = {};
  cache.name_length = {};
  cache.slot_of = {};
  cache.lower_room = {};
  cache.lower_offsets_room = {};
  cache.extension_codes_room = {};
  cache.reference = std::move(decoded).value();
  return std::move(cache);
}

// The scan map that decode_index_cache makes of the same file: the same keys
// inserted in the same order (one per record, in first-appearance order), with
// the same reservation.
DecodedCache reference_of(FlatCache& cache) {
  DecodedCache decoded;
  decoded.root = std::move(cache.root);
  decoded.method = std::move(cache.method);
  decoded.journal = cache.journal;
  decoded.root_alloc_size = cache.root_alloc_size;
  decoded.records.reserve(static_cast<size_t>(cache.stored_count));
  for (size_t s = 0; s < cache.records.size(); ++s) {
    const IndexRecord& r = cache.records[s];
    decoded.records.insert_or_assign(
        r.frn, ScanRecord{r.parent_frn,
                          std::string(cache.bytes.data() + cache.name_at[s], cache.name_length[s]),
                          r.is_dir != 0, r.size, r.alloc_size, r.mtime_ms, /*inode=*/0, r.extra_link != 0,
                          r.unreadable != 0});
  }
  return decoded;
}

Result<VolumeIndex> rebuild_by_reference(FlatCache& cache, const ExcludeReader& excludes, const Clock& clock) {
  DecodedCache decoded = reference_of(cache);
  cache = FlatCache{};
  return rebuild_cached_index(std::move(decoded), excludes, clock);
}

// The lower-cased names of the records in decoded order, each followed by a 0
// byte, as the index's name block holds them.
struct LowerNames {
  std::string arena;
  std::vector<uint32_t> offsets;  // per record
  std::vector<uint8_t> extension_codes;  // per record, of its lower-cased name

  std::string_view of(size_t s) const {
    const size_t begin = offsets[s];
    const size_t end = s + 1 < offsets.size() ? offsets[s + 1] : arena.size();
    return std::string_view(arena).substr(begin, end - begin - 1);
  }
};

// Where the records stand against the sorted order, in the order decoded.
struct OrderCheck {
  std::vector<uint32_t> descents;  // every s whose name sorts before that of s - 1
  std::vector<uint8_t> continues;  // per s, 1 when its name equals that of s - 1
  size_t continuing = 0;           // positions s with continues[s] == 1
};

// A job done meanwhile on a thread of its own for a large index, while the
// caller goes on (with a phase on the worker pool); at once on this thread for
// a small one. The caller calls finish() before it uses what the job made. A
// fresh thread can wait milliseconds for a processor on a busy machine: when
// it has not begun the job by then, the caller does the job itself and the
// thread finds nothing left. On its thread the job's parallel calls run on
// that thread alone and leave the pool to the caller's phase.
template <class Fn>
class Meanwhile {
 public:
  Meanwhile(size_t records, Fn job) : job_(std::move(job)) {
    if (records < MIN_PARALLEL) {
      claim_and_run();
      return;
    }
    try {
      thread_ = std::thread([this] {
        working_beside_a_phase = true;
        claim_and_run();
      });
    } catch (const std::system_error&) {
      claim_and_run();
    }
  }
  Meanwhile(const Meanwhile&) = delete;
  Meanwhile& operator=(const Meanwhile&) = delete;
  ~Meanwhile() { finish(); }

  // Returns once the job is done.
  void finish() {
    claim_and_run();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void claim_and_run() {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) job_();
  }
  Fn job_;
  std::atomic<bool> claimed_{false};
  std::thread thread_;
};
template <class Fn>
Meanwhile(size_t, Fn) -> Meanwhile<Fn>;

// Makes the lower-cased block and the offsets at their full size, in the
// room that the decoding made for them when it is large enough.
void make_lower_names(LowerNames& lower, FlatCache& cache, uint64_t bytes, size_t records) {
  lower.arena = std::move(cache.lower_room);
  lower.offsets = std::move(cache.lower_offsets_room);
  lower.extension_codes = std::move(cache.extension_codes_room);
  reserve_huge(lower.arena, bytes);
  lower.arena.resize(bytes);
  reserve_huge(lower.offsets, records);
  lower.offsets.resize(records);
  reserve_huge(lower.extension_codes, records);
  lower.extension_codes.resize(records);
}

// Joins the chunks of lower-cased names into a new block when some of them
// went to scratch blocks (`spilled`, their offsets local to the block); the
// others stand in `lower.arena` at `chunk_starts`. False when the joined block
// would pass MAX_ARENA_BYTES.
bool join_spilled_chunks(LowerNames& lower, std::vector<std::string>& blocks, const std::vector<uint8_t>& spilled,
                         const std::vector<uint64_t>& chunk_starts, const std::vector<uint64_t>& chunk_bytes) {
  const size_t chunks = blocks.size();
  std::vector<uint64_t> block_at(chunks + 1, 0);
  for (size_t c = 0; c < chunks; ++c) block_at[c + 1] = block_at[c] + (spilled[c] ? blocks[c].size() : chunk_bytes[c]);
  if (block_at[chunks] > MAX_ARENA_BYTES) return false;
  std::string joined;
  reserve_huge(joined, block_at[chunks]);
  joined.resize(block_at[chunks]);
  parallel_chunks(lower.offsets.size(), [&](size_t begin, size_t end, size_t chunk) {
    const uint64_t at = block_at[chunk];
    if (spilled[chunk]) {
      std::memcpy(joined.data() + at, blocks[chunk].data(), blocks[chunk].size());
      for (size_t s = begin; s < end; ++s) lower.offsets[s] = static_cast<uint32_t>(at + lower.offsets[s]);
    } else {
      const uint64_t start = chunk_starts[chunk];
      std::memcpy(joined.data() + at, lower.arena.data() + start, chunk_bytes[chunk]);
      for (size_t s = begin; s < end; ++s) lower.offsets[s] = static_cast<uint32_t>(at + (lower.offsets[s] - start));
    }
  });
  lower.arena = std::move(joined);
  return true;
}

// Lower-cases the names chunk by chunk into `lower` (made by make_lower_names
// at the size of the names), comparing each name with the one before it on the
// way (check). Lower-casing keeps the byte length of nearly every name, so each
// chunk writes its names into the stretch of the block where its names start
// among the names (`chunk_starts`; `chunk_bytes` holds each chunk's name bytes,
// 0 bytes included), and no copy is needed. A chunk with a name whose lower
// case is longer or shorter goes on in a scratch block from there, and the
// chunks are then joined into a new block. Each name's extension code is taken
// from its lower case while that is at hand. False when that block would pass
// MAX_ARENA_BYTES.
bool lower_case_names(const FlatCache& cache, const std::vector<uint64_t>& chunk_starts,
                      const std::vector<uint64_t>& chunk_bytes, LowerNames& lower, OrderCheck& check) {
  const size_t n = cache.records.size();
  const size_t chunks = chunk_count(n);
  std::vector<std::string> blocks(chunks);
  std::vector<uint8_t> spilled(chunks, 0);
  std::vector<std::vector<uint32_t>> descents(chunks);
  std::vector<size_t> continuing(chunks, 0);
  check.continues.assign(n, 0);
  auto name = [&](size_t s) {
    return std::string_view(cache.bytes.data() + cache.name_at[s], cache.name_length[s]);
  };
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    const uint64_t start = chunk_starts[chunk];
    std::string& block = blocks[chunk];
    bool in_place = true;
    uint64_t pos = 0;  // where the next name goes, from the chunk's start
    uint64_t previous_at = 0, previous_bytes = 0;  // the name before, 0 byte included
    auto out = [&] { return in_place ? lower.arena.data() + start : block.data(); };
    thread_local std::string lowered;
    size_t equal = 0;
    for (size_t s = begin; s < end; ++s) {
      lower.offsets[s] = static_cast<uint32_t>((in_place ? start : 0) + pos);
      if (s > begin && name(s) == name(s - 1)) {
        // Sorted records bring equal names together: the neighbour's lower
        // case is copied rather than computed again.
        if (!in_place) block.resize(block.size() + previous_bytes);
        std::memcpy(out() + pos, out() + previous_at, previous_bytes);
        lower.extension_codes[s] = lower.extension_codes[s - 1];
        previous_at = pos;
        pos += previous_bytes;
        check.continues[s] = 1;
        ++equal;
        continue;
      }
      const std::string_view original = name(s);
      std::string_view lowered_name;  // where the lower case stands now
      if (in_place && write_lower_if_ascii(out() + pos, original)) {
        // Most names are ASCII: their lower case goes straight to its place.
        lowered_name = std::string_view(out() + pos, original.size());
        out()[pos + original.size()] = '\0';
      } else {
        lowered.clear();
        append_lower_full(lowered, original);
        if (in_place && lowered.size() != original.size()) {
          // The rest of this chunk goes to its scratch block, with what it holds so far.
          block.reserve(chunk_bytes[chunk] + chunk_bytes[chunk] / 4 + 64);
          block.assign(lower.arena.data() + start, pos);
          for (size_t k = begin; k <= s; ++k) lower.offsets[k] = static_cast<uint32_t>(lower.offsets[k] - start);
          in_place = false;
          spilled[chunk] = 1;
        }
        if (in_place) {
          std::memcpy(out() + pos, lowered.data(), lowered.size());
          out()[pos + lowered.size()] = '\0';
        } else {
          block.append(lowered);
          block.push_back('\0');
        }
        lowered_name = lowered;
      }
      lower.extension_codes[s] = extension_code(lowered_name);
      const uint64_t at = pos;
      pos += lowered_name.size() + 1;
      if (s > begin) {  // the first is compared with the chunk before, once all are done
        const std::string_view before(out() + previous_at, previous_bytes - 1);
        const int c = before.compare(lowered_name);
        if (c > 0) {
          descents[chunk].push_back(static_cast<uint32_t>(s));
        } else if (c == 0) {
          check.continues[s] = 1;
          ++equal;
        }
      }
      previous_at = at;
      previous_bytes = lowered_name.size() + 1;
    }
    continuing[chunk] = equal;
  });
  if (std::find(spilled.begin(), spilled.end(), 1) != spilled.end() &&
      !join_spilled_chunks(lower, blocks, spilled, chunk_starts, chunk_bytes)) {
    return false;
  }
  // The first name of each chunk against the last of the chunk before.
  for (size_t c = 0; c < chunks; ++c) {
    if (c > 0) {
      const int order = lower.of(c * GRAIN - 1).compare(lower.of(c * GRAIN));
      if (order > 0) {
        check.descents.push_back(static_cast<uint32_t>(c * GRAIN));
      } else if (order == 0) {
        check.continues[c * GRAIN] = 1;
        ++check.continuing;
      }
    }
    check.descents.insert(check.descents.end(), descents[c].begin(), descents[c].end());
    check.continuing += continuing[c];
  }
  return true;
}

// The records in name order when one sorted run holds at least three quarters
// of them: the others are sorted on their own and merged in. Empty when the
// records are too far from sorted for that.
std::vector<uint32_t> sort_around_longest_run(const LowerNames& lower, size_t n,
                                              const std::vector<uint32_t>& descents) {
  size_t run_begin = 0, run_end = 0, at = 0;
  for (size_t k = 0; k <= descents.size(); ++k) {
    const size_t next = k < descents.size() ? descents[k] : n;
    if (next - at > run_end - run_begin) {
      run_begin = at;
      run_end = next;
    }
    at = next;
  }
  if ((run_end - run_begin) * 4 < n * 3) return {};
  std::vector<uint32_t> rest;
  rest.reserve(n - (run_end - run_begin));
  for (size_t s = 0; s < n; ++s) {
    if (s < run_begin || s >= run_end) rest.push_back(static_cast<uint32_t>(s));
  }
  auto less = [&](uint32_t a, uint32_t b) { return lower.of(a) < lower.of(b); };
  std::sort(rest.begin(), rest.end(), less);
  std::vector<uint32_t> run(run_end - run_begin);
  std::iota(run.begin(), run.end(), static_cast<uint32_t>(run_begin));
  std::vector<uint32_t> order(n);
  std::merge(run.begin(), run.end(), rest.begin(), rest.end(), order.begin(), less);
  return order;
}

// Allocates as the standard allocator does, with the huge-page hint.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

// The bucket count of a scan map reserved for `count` keys. A set of integers
// has the scan map's growth policy and load factor, so the same count; its
// bucket array of millions of pointers, zeroed at once, then costs a few page
// faults instead of thousands.
size_t reserved_bucket_count(uint64_t count) {
  std::unordered_set<Frn, std::hash<Frn>, std::equal_to<Frn>, HugePageAllocator<Frn>> probe;
  probe.reserve(static_cast<size_t>(count));
  return probe.bucket_count();
}

// Enumeration ranks: the order in which the scan map of the reference decoder
// would enumerate these records, as a number that is larger for a record
// enumerated earlier. That map is reserved for the stored count and never
// grows past it; each new key goes to the front of its bucket, and a bucket
// that was empty goes to the front of the whole list. So a record comes earlier
// when its bucket was filled later, and in one bucket when it is newer.
//
// A record's bucket is its key modulo the bucket count (the standard hash of an
// integer is the integer), and the rank needs the first record of that bucket.
// When the keys reach only a few bucket counts high (record numbers are dense),
// the other keys of a record's bucket are few and looked up in slot_of, for the
// `tied` records whose rank is asked alone; otherwise one pass over every
// record finds the first of each bucket.
class EnumerationRanks {
 public:
  // `buckets` is reserved_bucket_count(cache.stored_count).
  EnumerationRanks(const FlatCache& cache, size_t tied, size_t buckets) : cache_(cache), buckets_(buckets) {
    inverse_ = 1.0 / static_cast<double>(buckets_);
    const size_t n = cache.records.size();
    // Besides its own, a bucket holds at most this many keys.
    const uint64_t other_keys = cache.largest_frn / buckets_;
    if (other_keys <= n / std::max<size_t>(tied, 1)) return;  // looked up per record
    reserve_huge(bucket_, n);
    bucket_.resize(n);
    reserve_huge(first_, buckets_);
    first_.assign(buckets_, NO_SLOT);
    parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
      for (size_t s = begin; s < end; ++s) {
        const uint32_t b = bucket_of(cache.records[s].frn);
        bucket_[s] = b;
        std::atomic_ref<uint32_t> first(first_[b]);
        uint32_t seen = first.load(std::memory_order_relaxed);
        while (s < seen && !first.compare_exchange_weak(seen, static_cast<uint32_t>(s),
                                                        std::memory_order_relaxed)) {
        }
      }
    });
  }

  uint64_t of(uint32_t s) const {
    if (!first_.empty()) return (uint64_t{first_[bucket_[s]]} << 32) | s;
    const Frn own = cache_.records[s].frn;
    uint32_t first = s;
    for (uint64_t key = bucket_of(own); key <= cache_.largest_frn; key += buckets_) {
      if (key != own) {
        if (const uint32_t* slot = cache_.slot_of.find(key)) first = std::min(first, *slot);
      }
      if (cache_.largest_frn - key < buckets_) break;  // the next key would wrap
    }
    return (uint64_t{first} << 32) | s;
  }

 private:
  // A division per record is the costly part, so keys below 2^52 take a
  // floating-point quotient corrected by one step.
  uint32_t bucket_of(uint64_t key) const {
    if (key >= (uint64_t{1} << 52)) return static_cast<uint32_t>(key % buckets_);
    const uint64_t q = static_cast<uint64_t>(static_cast<double>(key) * inverse_);
    int64_t r = static_cast<int64_t>(key - q * buckets_);
    if (r < 0) r += static_cast<int64_t>(buckets_);
    if (r >= static_cast<int64_t>(buckets_)) r -= static_cast<int64_t>(buckets_);
    return static_cast<uint32_t>(r);
  }

  const FlatCache& cache_;
  uint64_t buckets_ = 1;
  double inverse_ = 1;
  std::vector<uint32_t> bucket_;  // per record, when first_ is filled
  std::vector<uint32_t> first_;   // per bucket, its first record
};

// Calls fn(i, j) for every run [i, j) of two positions or more that hold equal
// names (`continues` tells, per position, whether it holds the name of the
// position before). Runs are disjoint, so chunks of positions take the runs
// that start in them, in parallel.
template <class Fn>
void for_each_equal_run(const std::vector<uint8_t>& continues, Fn&& fn) {
  const size_t n = continues.size();
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    size_t i = begin;
    while (i < end && continues[i]) ++i;  // a run that began earlier is another chunk's
    while (i < end) {
      size_t j = i + 1;
      while (j < n && continues[j]) ++j;
      if (j - i > 1) fn(i, j);
      i = j;
    }
  });
}

// Puts every run of equal names in `order` into enumeration order.
void order_equal_names(const std::vector<uint8_t>& continues, const EnumerationRanks& ranks,
                       std::vector<uint32_t>& order) {
  for_each_equal_run(continues, [&](size_t i, size_t j) {
    thread_local std::vector<std::pair<uint64_t, uint32_t>> run;
    run.clear();
    for (size_t k = i; k < j; ++k) run.emplace_back(ranks.of(order[k]), order[k]);
    // Most often each record is the first of its bucket, and the run just turns round.
    auto later_first = [](const auto& a, const auto& b) { return a.first > b.first; };
    if (std::is_sorted(run.rbegin(), run.rend(), later_first)) {
      std::reverse(run.begin(), run.end());
    } else {
      std::sort(run.begin(), run.end(), later_first);
    }
    for (size_t k = i; k < j; ++k) order[k] = run[k - i].second;
  });
}

// Moves the decoded records to their places in `order`, which moves records
// only within runs of equal names. slot_of still gives the places of the
// decoded order: lay_out sets the places of the records that moved.
void place_equal_names(const std::vector<uint8_t>& continues, const std::vector<uint32_t>& order,
                       FlatCache& cache) {
  for_each_equal_run(continues, [&](size_t i, size_t j) {
    thread_local std::vector<IndexRecord> run;
    run.assign(cache.records.begin() + static_cast<ptrdiff_t>(i), cache.records.begin() + static_cast<ptrdiff_t>(j));
    for (size_t k = i; k < j; ++k) {
      if (order[k] != k) cache.records[k] = run[order[k] - i];
    }
  });
}

// Renumbers the values of `map` (places in the decoded order) to the places
// that `place` gives them, on several threads, a stretch of the map's slots each.
void renumber_places(FrnMap<uint32_t>& map, const std::vector<uint32_t>& place) {
  const size_t slots = map.capacity();
  parallel_chunks(slots, [&](size_t begin, size_t end, size_t) {
    map.update_values(begin, end, [&](uint32_t& s) { s = place[s]; });
  });
  if (slots == 0) map.update_values([&](uint32_t& s) { s = place[s]; });
}

// Moves element order[i] to place i, following the permutation's cycles.
template <class Items>
void permute_in_place(Items& items, const std::vector<uint32_t>& order) {
  std::vector<uint8_t> placed(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (placed[i] || order[i] == i) continue;
    auto first = std::move(items[i]);
    size_t at = i;
    while (order[at] != i) {
      items[at] = std::move(items[order[at]]);
      placed[at] = 1;
      at = order[at];
    }
    items[at] = std::move(first);
    placed[at] = 1;
  }
}

// Lays the records out in `order` (the decoded order when empty): the decoded
// records become the index's records (permuted here unless `records_placed`
// says they stand in `order` already), the names are copied out of the file,
// and the lower-cased block is kept as it is when the order moves records only
// among equal names (`names_in_place`). The decoder's Frn map, which gives
// places in the decoded order, is renumbered to the places of `order` and
// becomes by_frn, and the layout pass looks every record's parent up in it
// (parent_index, frns_owned). `index` holds the names and the parent links at
// their full size already.
void lay_out(FlatCache& cache, LowerNames& lower, const std::vector<uint32_t>& order, bool records_placed,
             bool names_in_place, VolumeIndex& index) {
  const size_t n = cache.records.size();
  const size_t chunks = chunk_count(n);
  auto slot = [&](size_t i) { return order.empty() ? static_cast<uint32_t>(i) : order[i]; };
  if (!order.empty() && !records_placed) permute_in_place(cache.records, order);
  if (!order.empty() && records_placed) {
    // Only records among equal names moved: each of those has its place set
    // by its Frn, on several threads (one record per Frn, so no two threads
    // write one entry).
    parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
      for (size_t i = begin; i < end; ++i) {
        if (order[i] == i) continue;
        if (uint32_t* place = cache.slot_of.find(cache.records[i].frn)) *place = static_cast<uint32_t>(i);
      }
    });
  } else if (!order.empty()) {
    // Where each decoded place went.
    std::vector<uint32_t> place;
    reserve_huge(place, n);
    place.resize(n);
    parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
      for (size_t i = begin; i < end; ++i) place[order[i]] = static_cast<uint32_t>(i);
    });
    renumber_places(cache.slot_of, place);
  }
  index.by_frn = std::move(cache.slot_of);
  // The lower-cased starts are only used when that block is laid out anew.
  const ChunkNameStarts starts = chunk_name_starts(n, [&](size_t i) {
    const uint32_t s = slot(i);
    return std::pair<uint64_t, uint64_t>(cache.name_length[s], names_in_place ? 0 : lower.of(s).size());
  });
  if (names_in_place) {
    index.name_arena = std::move(lower.arena);
    index.name_offsets = std::move(lower.offsets);
    // Records moved only among equal names, whose codes are equal too.
    index.extension_codes = std::move(lower.extension_codes);
  } else {
    reserve_huge(index.name_arena, lower.arena.size());
    index.name_arena.resize(lower.arena.size());
    reserve_huge(index.name_offsets, n);
    index.name_offsets.resize(n);
    reserve_huge(index.extension_codes, n);
    index.extension_codes.resize(n);
  }
  reserve_huge(index.mtime_buckets, n);
  index.mtime_buckets.resize(n);
  std::vector<RecordTally> tallies(chunks);
  std::atomic<bool> owned{true};
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    size_t names_at = starts.names[chunk], lower_at = starts.lower[chunk];
    RecordTally tally;
    bool own = true;
    for (size_t i = begin; i < end; ++i) {
      if (i + PREFETCH_AHEAD < end) index.by_frn.prefetch(cache.records[i + PREFETCH_AHEAD].parent_frn);
      const uint32_t s = slot(i);
      IndexRecord& record = cache.records[i];
      record.name_offset = static_cast<uint32_t>(names_at);
      std::memcpy(index.names.data() + names_at, cache.bytes.data() + cache.name_at[s], cache.name_length[s]);
      names_at += cache.name_length[s] + 1;  // the 0 byte is there already
      if (!names_in_place) {
        const std::string_view name = lower.of(s);
        index.name_offsets[i] = static_cast<uint32_t>(lower_at);
        std::memcpy(index.name_arena.data() + lower_at, name.data(), name.size());
        lower_at += name.size() + 1;
        index.extension_codes[i] = lower.extension_codes[s];
      }
      index.mtime_buckets[i] = mtime_bucket(record.mtime_ms);
      const uint32_t* parent = record.parent_frn == ROOT_FRN ? nullptr : index.by_frn.find(record.parent_frn);
      index.parent_index[i] = parent ? *parent : NO_RECORD;
      // One record per Frn, so every record is the one by_frn gives for its
      // Frn: only the number itself can disown it.
      own = own && record.frn <= FRN_MASK && record.frn != ROOT_FRN;
      tally.add(record.is_dir, counted_bytes(record));
    }
    tallies[chunk] = tally;
    if (!own) owned.store(false, std::memory_order_relaxed);
  });
  index.frns_owned = owned.load();
  set_counters(index, tallies);
  index.records = std::move(cache.records);
}

// One record per Frn: a later record with the same Frn takes the place of the
// first one (as insert_or_assign does in a scan map), the places close up over
// the repeats, and slot_of (reserved for the records, empty) maps every Frn to
// its place.
void keep_one_record_per_frn(FlatCache& cache) {
  const size_t n = cache.records.size();
  if (n >= MIN_PARALLEL &&
      place_distinct_frns(cache.slot_of, n, [&](size_t i) { return cache.records[i].frn; })) {
    return;
  }
  uint32_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + PREFETCH_AHEAD < n) cache.slot_of.prefetch(cache.records[i + PREFETCH_AHEAD].frn);
    const size_t known = cache.slot_of.size();
    uint32_t& slot = cache.slot_of[cache.records[i].frn];
    if (cache.slot_of.size() != known) slot = next++;
    if (slot != i) {
      cache.records[slot] = cache.records[i];
      cache.name_at[slot] = cache.name_at[i];
      cache.name_length[slot] = cache.name_length[i];
    }
  }
  cache.records.resize(next);
  cache.name_at.resize(next);
  cache.name_length.resize(next);
}

// How far the boundary pass has come, for the passes that follow it a chunk
// at a time: `bounded` records have their name start, and `cut` tells, once
// `bounded` is the whole count, that the pass stopped at a record that does
// not fit.
struct BoundaryProgress {
  std::atomic<size_t> bounded{0};
  std::atomic<bool> cut{false};

  void publish(size_t records) {
    bounded.store(records, std::memory_order_release);
    bounded.notify_all();
  }
  // Waits until the first `records` are bounded; false when the pass was cut.
  bool wait_for(size_t records) {
    for (size_t seen; (seen = bounded.load(std::memory_order_acquire)) < records;) bounded.wait(seen);
    return !cut.load(std::memory_order_relaxed);
  }
};

// Where every record's name starts, from each one's name length (a record's
// fixed fields take the 24 bytes before its name), into cache.name_at (made at
// the full count), published to `progress` a chunk at a time; cut at the first
// record that does not fit the file or the limits. One thread: each boundary
// depends on the one before, and the passes behind it take the others.
void find_name_starts(FlatCache& cache, uint64_t pos, size_t n, BoundaryProgress& progress) {
  const char* data = cache.bytes.data();
  const uint64_t size = cache.bytes.size();
  uint64_t* name_at = cache.name_at.data();
  for (size_t i = 0; i < n; ++i) {
    if (i % GRAIN == 0 && i > 0) progress.publish(i);
    if (size - pos < SCAN_ENTRY_MIN_BYTES) {
      progress.cut.store(true, std::memory_order_relaxed);
      break;
    }
    const uint64_t length = load_le_u64(data + pos + 16);
    if (length > size - pos - SCAN_ENTRY_MIN_BYTES || length > MAX_ARENA_BYTES) {
      progress.cut.store(true, std::memory_order_relaxed);
      break;
    }
    name_at[i] = pos + 24;
    pos += SCAN_ENTRY_MIN_BYTES + length;
  }
  progress.publish(n);
}

}  // namespace

Result<FlatCache> decode_flat_cache(std::string_view bytes) { return decode_flat_cache(AlignedBytes(bytes)); }

Result<FlatCache> decode_flat_cache(AlignedBytes bytes) {
  FlatCache cache;
  cache.bytes = std::move(bytes);
  Decoder d{std::string_view(cache.bytes)};
  Result<uint64_t> stated = decode_cache_header(d, cache.root, cache.method, cache.journal);
  if (!stated.ok()) return std::move(stated).take_error();
  const uint64_t n = stated.value();
  cache.stored_count = n;
  if (n > MAX_INDEX_RECORDS) return decide_by_reference(cache);

  // Boundaries: a record is 49 bytes and its name. n is at most the remaining
  // bytes / 49 (decode_cache_header), which bounds every array below. The
  // records are left unwritten until the pass over the fields writes each one
  // (its threads fault their pages in), as are the name starts and lengths;
  // the Frn map is reserved meanwhile on a thread of its own.
  const size_t count = static_cast<size_t>(n);
  cache.records.reserve(count);
  advise_huge_pages(cache.records.data(), count * sizeof(IndexRecord));
  cache.records.resize(count);
  cache.name_at.reserve(count);
  advise_huge_pages(cache.name_at.data(), count * sizeof(uint64_t));
  cache.name_at.resize(count);
  cache.name_length.reserve(count);
  advise_huge_pages(cache.name_length.data(), count * sizeof(uint32_t));
  cache.name_length.resize(count);
  Meanwhile map_maker(count, [&cache, count] { reserve_in_parallel(cache.slot_of, count); });
  // The room for the rebuild's lower-cased names on another: each record takes
  // 48 bytes besides its name and the name's 0 byte, which bounds the names.
  const uint64_t most_name_bytes = cache.bytes.size() - d.position() - n * (SCAN_ENTRY_MIN_BYTES - 1);
  auto make_lower_room = [&cache, n, most_name_bytes] {
    if (most_name_bytes > MAX_ARENA_BYTES) return;  // the rebuild leaves such names to the reference
    reserve_huge(cache.lower_room, static_cast<size_t>(most_name_bytes));
    cache.lower_room.resize(static_cast<size_t>(most_name_bytes));
    reserve_huge(cache.lower_offsets_room, static_cast<size_t>(n));
    cache.lower_offsets_room.resize(static_cast<size_t>(n));
    reserve_huge(cache.extension_codes_room, static_cast<size_t>(n));
    cache.extension_codes_room.resize(static_cast<size_t>(n));
  };
  Meanwhile room_maker(count, make_lower_room);

  // The boundary pass is the first task; the fields of each chunk are checked
  // and copied by the other tasks as soon as the boundaries reach past it.
  // Tasks are claimed in order, so the boundary pass always has a thread.
  const char* data = cache.bytes.data();
  BoundaryProgress progress;
  std::atomic<bool> damaged{false};
  const size_t chunks = chunk_count(count);
  std::vector<Frn> largest(chunks, 0);
  parallel_tasks(chunks + 1, count >= MIN_PARALLEL, [&](size_t task) {
    if (task == 0) {
      find_name_starts(cache, d.position(), count, progress);
      return;
    }
    const size_t chunk = task - 1;
    const size_t begin = chunk * GRAIN, end = std::min(count, begin + GRAIN);
    if (!progress.wait_for(end)) return;
    Frn top = 0;
    for (size_t i = begin; i < end; ++i) {
      const char* p = data + cache.name_at[i] - 24;
      const uint64_t length = load_le_u64(p + 16);
      const char* tail = p + 24 + length;
      const uint8_t flags = static_cast<uint8_t>(tail[0]);
      if ((flags & ~CACHE_FLAGS_KNOWN) != 0 || !is_valid_utf8(std::string_view(p + 24, static_cast<size_t>(length)))) {
        damaged.store(true, std::memory_order_relaxed);
        return;
      }
      IndexRecord r;  // written whole: the array was made unwritten
      r.frn = load_le_u64(p);
      r.parent_frn = load_le_u64(p + 8);
      r.is_dir = (flags & CACHE_FLAG_FOLDER) != 0;
      r.extra_link = (flags & CACHE_FLAG_EXTRA_LINK) != 0 && !r.is_dir;  // as the build: a folder is never a further name
      r.unreadable = (flags & CACHE_FLAG_UNREADABLE) != 0;
      r.size = load_le_u64(tail + 1);
      r.alloc_size = load_le_u64(tail + 9);
      r.mtime_ms = static_cast<int64_t>(load_le_u64(tail + 17));
      cache.records[i] = r;
      cache.name_length[i] = static_cast<uint32_t>(length);
      top = std::max(top, r.frn);
    }
    largest[chunk] = top;
  });
  map_maker.finish();
  room_maker.finish();
  if (progress.cut.load() || damaged.load()) return decide_by_reference(cache);
  for (Frn top : largest) cache.largest_frn = std::max(cache.largest_frn, top);
  {
    // What follows the last record (a record's fixed fields after its name take 25 bytes).
    const uint64_t end = count > 0 ? cache.name_at.back() + cache.name_length.back() + 25 : d.position();
    cache.root_alloc_size = decode_cache_root_blocks(std::string_view(cache.bytes).substr(end));
  }

  keep_one_record_per_frn(cache);
  return cache;
}

Result<VolumeIndex> rebuild_flat_cache(FlatCache&& cache, const ExcludeReader& excludes, const Clock& clock) {
  if (cache.reference) return rebuild_cached_index(std::move(*cache.reference), excludes, clock);
  const Stopwatch start(clock);
  const size_t n = cache.records.size();
  std::vector<uint64_t> chunk_name_bytes(chunk_count(n), 0);
  for (size_t s = 0; s < n; ++s) chunk_name_bytes[s / GRAIN] += cache.name_length[s] + 1;
  std::vector<uint64_t> chunk_name_starts(chunk_name_bytes.size(), 0);
  uint64_t name_bytes = 0;
  for (size_t c = 0; c < chunk_name_bytes.size(); ++c) {
    chunk_name_starts[c] = name_bytes;
    name_bytes += chunk_name_bytes[c];
  }
  if (name_bytes > MAX_ARENA_BYTES) return rebuild_by_reference(cache, excludes, clock);

  // The index's display names and parent links are made meanwhile on a thread
  // of their own (each is a pass over its memory on one thread), and the
  // bucket count that the order of equal names needs is found there too; the
  // worker pool lowers the names.
  VolumeIndex index;
  size_t buckets = 0;
  Meanwhile maker(n, [&index, &buckets, n, name_bytes, stored = cache.stored_count] {
    reserve_huge(index.names, name_bytes);
    index.names.resize(name_bytes);
    reserve_huge(index.parent_index, n);
    index.parent_index.resize(n);
    buckets = reserved_bucket_count(stored);
  });
  LowerNames lower;
  make_lower_names(lower, cache, name_bytes, n);
  OrderCheck check;
  const bool lowered = lower_case_names(cache, chunk_name_starts, chunk_name_bytes, lower, check);
  maker.finish();
  if (!lowered) return rebuild_by_reference(cache, excludes, clock);
  std::vector<uint32_t> order;  // empty: the decoded order is the sorted order
  const bool sorted = check.descents.empty();
  if (!sorted) {
    // Far from sorted (not a saved index): the full build's parallel sort.
    if (check.descents.size() > n / 8) return rebuild_by_reference(cache, excludes, clock);
    order = sort_around_longest_run(lower, n, check.descents);
    if (order.empty()) return rebuild_by_reference(cache, excludes, clock);
    // Runs of equal names in the merged order.
    check.continuing = 0;
    for (size_t i = 1; i < n; ++i) {
      check.continues[i] = lower.of(order[i - 1]) == lower.of(order[i]) ? 1 : 0;
      check.continuing += check.continues[i];
    }
  }
  if (check.continuing > 0) {
    if (order.empty()) {
      reserve_huge(order, n);
      order.resize(n);
      parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
        std::iota(order.begin() + static_cast<ptrdiff_t>(begin), order.begin() + static_cast<ptrdiff_t>(end),
                  static_cast<uint32_t>(begin));
      });
    }
    // A run of k equal names has k - 1 positions that continue it.
    EnumerationRanks ranks(cache, std::min(n, 2 * check.continuing), buckets);
    order_equal_names(check.continues, ranks, order);
    if (sorted) place_equal_names(check.continues, order, cache);
  }
  check = OrderCheck{};

  const uint64_t root_alloc_size = cache.root_alloc_size;
  index.root = std::move(cache.root);
  index.method = std::string(restored_method_label(cache.method));
  index.journal = cache.journal;
  if (index.journal) index.usn_cursor = index.journal->next_usn;
  index.restored = true;
  lay_out(cache, lower, order, /*records_placed=*/sorted, /*names_in_place=*/sorted, index);
  // The file's bytes and the flat arrays are freed while the marks and the
  // totals are computed.
  Meanwhile release(n, [doomed = std::move(cache)]() mutable { doomed = FlatCache{}; });
  mark_and_total_linked_index(index, excludes);
  add_root_alloc_size(index, root_alloc_size);
  release.finish();
  set_build_time(index, start);
  return index;
}

Result<VolumeIndex> load_cached_index(std::string_view bytes, const ExcludeReader& excludes, const Clock& clock) {
  return load_cached_index(AlignedBytes(bytes), excludes, clock);
}

Result<VolumeIndex> load_cached_index(AlignedBytes bytes, const ExcludeReader& excludes, const Clock& clock) {
  Result<FlatCache> decoded = decode_flat_cache(std::move(bytes));
  if (!decoded.ok()) return std::move(decoded).take_error();
  return rebuild_flat_cache(std::move(decoded).value(), excludes, clock);
}

}  // namespace vorlisk
