// A record's state is 16 bits: the low byte is the depth of the record's path
// plus one (255: too deep or cyclic, the full path decides), the high byte says
// whether an excluded text and which path terms occur in it. Stored are its
// depth byte and a packed field: bit 0 set once computed, bit 1 when what lies
// below is too deep, then the high byte. Threads may compute the same state at
// once; they store the same value (a field by an atomic or into its word, after
// the depth byte, which a reader of a set field then sees), so no lock.
#include "query/path_verdicts.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <new>

#include "common/path_style.h"
#include "query/byte_masks.h"
#include "query/query_eval.h"
#include "query/substring_scan.h"
#include "text/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorlisk {

namespace {

constexpr uint16_t DEPTH_MASK = 0x00FF;
constexpr uint16_t DEEP = 0x00FF;
// Depth codes: depth + 1, so that 0 means "not computed". A path keeps at most
// MAX_PATH_COMPONENTS components.
constexpr uint16_t MAX_DEPTH_CODE = MAX_PATH_COMPONENTS + 1;
constexpr uint16_t EXCLUDED_FOUND = 1u << 8;
constexpr unsigned FIRST_TERM_BIT = 9;
constexpr size_t MAX_TRACKED_TERMS = 7;
constexpr uint16_t FIELD_KNOWN = 1;
constexpr uint16_t FIELD_DEEP_BELOW = 2;
constexpr unsigned FIELD_FLAGS_SHIFT = 2;
// The fields of the folder table past the folders': one per code of
// parent_folders, from FOLDER_NONE up.
constexpr uint32_t CODE_FIELDS = FOLDER_ROOT - FOLDER_NONE + 1;
static_assert(FOLDER_NONE < FOLDER_ORPHAN && FOLDER_ORPHAN < FOLDER_ROOT && CODE_FIELDS == 3);

bool contains(std::string_view text, std::string_view part) {
  return part.size() <= text.size() && find_substring(text, part) != std::string_view::npos;
}

#if defined(__x86_64__)
// The gather of decide_word for a whole word of 64 records with AVX2, 8 at a
// time: the folders' places by compares, the words of 4 of them at once.
template <unsigned BITS>
__attribute__((target("avx2"))) void gather_folder_bits_avx2(const uint32_t* parent_folders, uint32_t folders,
                                                               const uint64_t* packed, uint64_t* got) {
  const __m256i last_folder = _mm256_set1_epi32(static_cast<int>(folders - 1));  // folders is at least 1
  const __m256i none = _mm256_set1_epi32(static_cast<int>(FOLDER_NONE));
  const __m256i last_code = _mm256_set1_epi32(static_cast<int>(CODE_FIELDS - 1));
  const __m256i orphan = _mm256_set1_epi32(static_cast<int>(FOLDER_ORPHAN - FOLDER_NONE));
  const __m256i past_folders = _mm256_set1_epi32(static_cast<int>(folders));
  const __m256i bits_per_word = _mm256_set1_epi32(static_cast<int>(BITS));
  const __m256i low_six = _mm256_set1_epi32(63);
  const __m256i top = _mm256_set1_epi64x(63);
  uint64_t words[BITS] = {};
  for (unsigned g = 0; g < 8; ++g) {
    const __m256i folder = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(parent_folders + 8 * g));
    const __m256i is_folder = _mm256_cmpeq_epi32(_mm256_min_epu32(folder, last_folder), folder);
    const __m256i code = _mm256_sub_epi32(folder, none);
    const __m256i is_code = _mm256_cmpeq_epi32(_mm256_min_epu32(code, last_code), code);
    const __m256i code_at = _mm256_add_epi32(past_folders, _mm256_blendv_epi8(orphan, code, is_code));
    const __m256i at = _mm256_blendv_epi8(code_at, folder, is_folder);
    const __m256i word_at = _mm256_mullo_epi32(_mm256_srli_epi32(at, 6), bits_per_word);
    const __m256i bit_at = _mm256_and_si256(at, low_six);
    const __m128i word_halves[2] = {_mm256_castsi256_si128(word_at), _mm256_extracti128_si256(word_at, 1)};
    const __m128i bit_halves[2] = {_mm256_castsi256_si128(bit_at), _mm256_extracti128_si256(bit_at, 1)};
    for (unsigned h = 0; h < 2; ++h) {
      // Each folder's bit to the top of its lane, the tops as 4 bits.
      const __m256i up = _mm256_sub_epi64(top, _mm256_cvtepu32_epi64(bit_halves[h]));
      for (unsigned b = 0; b < BITS; ++b) {
        const __m256i w = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(packed + b), word_halves[h], 8);
        const unsigned tops = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sllv_epi64(w, up))));
        words[b] |= uint64_t{tops} << (8 * g + 4 * h);
      }
    }
  }
  std::copy(words, words + BITS, got);
}

bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

PathVerdicts::PathVerdicts(const VolumeIndex& volume, uint32_t count, const std::vector<std::string>& path_terms,
                           const std::vector<std::string>& excluded, bool states_zeroed, bool names_noted,
                           bool folder_table)
    : volume_(volume),
      count_(count),
      separator_(PathStyle::of_root(volume.root).separator()),
      path_terms_(path_terms),
      excluded_(excluded),
      linked_(volume.parent_index.size() == volume.records.size()) {
  for (const std::string& term : path_terms) {
    const bool plain = term.find(separator_) == std::string::npos;
    if (plain && tracked_terms_.size() < MAX_TRACKED_TERMS) {
      all_terms_mask_ |= static_cast<uint16_t>(1u << (FIRST_TERM_BIT + tracked_terms_.size()));
      tracked_terms_.push_back(term);
    } else {
      full_terms_.push_back(term);
    }
  }
  for (const std::string& term : excluded) {
    if (term.find(separator_) == std::string::npos) plain_excluded_.push_back(term);
    else full_excluded_.push_back(term);
  }
  const std::string root = to_lower_full(volume.root);
  root_state_ = text_state(root, 1);
  std::string orphan = root;
  if (orphan.empty() || orphan.back() != separator_) orphan.push_back(separator_);
  orphan += "<orphan>";
  orphan_state_ = text_state(orphan, 2);
  root_field_ = field_of(root_state_);
  orphan_field_ = field_of(orphan_state_);
  const size_t slots = std::max<uint32_t>(count, 1);
  // The known and deep bits, the excluded bit and one per tracked term.
  const unsigned needed = FIELD_FLAGS_SHIFT + 1 + static_cast<unsigned>(tracked_terms_.size());
  field_bits_ = needed <= 4 ? 4 : needed <= 8 ? 8 : 16;
  fields_per_word_log_ = field_bits_ == 4 ? 4 : field_bits_ == 8 ? 3 : 2;
  // The folder table needs the names noted (its folders lie anywhere in the
  // name block), every parent by number and a field of one byte.
  if (folder_table && names_noted && linked_ && volume.frns_owned && count == volume.records.size() && volume.folders_in_step() && field_bits_ <= 8) {
    folder_count_ = static_cast<uint32_t>(volume.folder_records.size());
    const size_t folders = std::max<uint32_t>(folder_count_, 1);
    packed_words_ = (size_t{folder_count_} + CODE_FIELDS + 63) / 64;
    folder_fields_.reset(static_cast<uint8_t*>(std::calloc(packed_words_ * 64, 1)));
    folder_depths_.reset(static_cast<uint8_t*>(std::malloc(folders)));
    // The deep bit, the excluded bit when there are excluded texts, a bit per term.
    packed_shifts_[packed_bits_++] = 1;
    if (!plain_excluded_.empty()) packed_shifts_[packed_bits_++] = FIELD_FLAGS_SHIFT;
    for (size_t t = 0; t < tracked_terms_.size(); ++t)
      packed_shifts_[packed_bits_++] = FIELD_FLAGS_SHIFT + 1 + static_cast<unsigned>(t);
    packed_.reset(static_cast<uint64_t*>(std::calloc(packed_words_ * packed_bits_, sizeof(uint64_t))));
    if (!folder_fields_ || !folder_depths_ || !packed_) throw std::bad_alloc();
    // Below a file's record only the full path decides: a field that says so.
    folder_fields_[folder_count_ + (FOLDER_NONE - FOLDER_NONE)] = FIELD_KNOWN | FIELD_DEEP_BELOW;
    folder_fields_[folder_count_ + (FOLDER_ORPHAN - FOLDER_NONE)] = static_cast<uint8_t>(orphan_field_);
    folder_fields_[folder_count_ + (FOLDER_ROOT - FOLDER_NONE)] = static_cast<uint8_t>(root_field_);
  } else {
    field_words_ = (slots >> fields_per_word_log_) + 1;
    fields_.reset(static_cast<uint64_t*>(states_zeroed ? std::calloc(field_words_, sizeof(uint64_t))
                                                       : std::malloc(field_words_ * sizeof(uint64_t))));
    depths_.reset(static_cast<uint8_t*>(std::malloc(slots)));
    if (!fields_ || !depths_) throw std::bad_alloc();
  }
  if (names_noted) {
    // One bit table per flag bit in use: slot 0 for the excluded texts, 1 + k
    // for tracked term k.
    noted_words_ = slots / 64 + 1;
    const size_t tables = 1 + tracked_terms_.size();
    noted_.reset(static_cast<uint64_t*>(std::calloc(noted_words_ * tables, sizeof(uint64_t))));
    if (!noted_) throw std::bad_alloc();
    auto add = [&](std::string_view term, unsigned slot) {
      if (term.find('\0') != std::string_view::npos) return;  // in no name
      noted_texts_.push_back(term);
      noted_slots_.push_back(slot);
    };
    for (std::string_view term : plain_excluded_) add(term, 0);
    for (size_t k = 0; k < tracked_terms_.size(); ++k) add(tracked_terms_[k], static_cast<unsigned>(1 + k));
  }
}

void PathVerdicts::note_found(uint32_t i, uint32_t found) const {
  for (; found != 0; found &= found - 1) {
    const unsigned slot = noted_slots_[static_cast<unsigned>(__builtin_ctz(found))];
    std::atomic_ref<uint64_t>(noted_[slot * noted_words_ + i / 64])
        .fetch_or(uint64_t{1} << (i % 64), std::memory_order_relaxed);
  }
}

void PathVerdicts::note_names(uint32_t first, uint32_t last) const {
  last = std::min(last, count_);
  if (!noted_ || first >= last) return;
  for (size_t k = 0; k < noted_texts_.size(); ++k) {
    for_each_name_holding(volume_.name_arena, volume_.name_offsets, first, last, noted_texts_[k], [&](uint32_t owner) {
      note_found(owner, 1u << k);
      return true;
    });
  }
}

// The words of the fields of [first, last): from the word of `first` to the
// one of `last` (all of them to the end when `last` is the end), so that
// adjoining ranges clear adjoining words and none twice.
void PathVerdicts::clear_states(uint32_t first, uint32_t last) const {
  last = std::min(last, count_);
  if (first >= last || !fields_) return;
  const size_t from = first >> fields_per_word_log_;
  const size_t to = last == count_ ? field_words_ : last >> fields_per_word_log_;
  if (from < to) std::memset(fields_.get() + from, 0, (to - from) * sizeof(uint64_t));
}

uint16_t PathVerdicts::field(uint32_t i) const {
  const uint64_t word = std::atomic_ref<uint64_t>(*field_word(i)).load(std::memory_order_acquire);
  const unsigned at = (i & ((1u << fields_per_word_log_) - 1)) * field_bits_;
  return static_cast<uint16_t>((word >> at) & ((uint64_t{1} << field_bits_) - 1));
}

uint16_t PathVerdicts::field_of(uint16_t state) const {
  const uint16_t depth = state & DEPTH_MASK;
  const bool deep_below = depth == DEEP || depth + 1 > MAX_DEPTH_CODE;
  return static_cast<uint16_t>(FIELD_KNOWN | (deep_below ? FIELD_DEEP_BELOW : 0) | (state >> 8) << FIELD_FLAGS_SHIFT);
}

// What extend_by_flags gives, but for the depth code, which only has to say
// "not too deep" here.
uint16_t PathVerdicts::below_field(uint16_t parent_field, uint16_t own) const {
  if (parent_field & FIELD_DEEP_BELOW) return DEEP;
  return static_cast<uint16_t>((parent_field >> FIELD_FLAGS_SHIFT) << 8 | own | 1);
}

uint16_t PathVerdicts::load(uint32_t i) const {
  const uint16_t f = field(i);
  if (!(f & FIELD_KNOWN)) return 0;
  const uint8_t depth = std::atomic_ref<uint8_t>(depths_[i]).load(std::memory_order_relaxed);
  return static_cast<uint16_t>((f >> FIELD_FLAGS_SHIFT) << 8 | depth);
}

void PathVerdicts::store(uint32_t i, uint16_t state) const {
  std::atomic_ref<uint8_t>(depths_[i]).store(static_cast<uint8_t>(state & DEPTH_MASK), std::memory_order_relaxed);
  const unsigned at = (i & ((1u << fields_per_word_log_) - 1)) * field_bits_;
  std::atomic_ref<uint64_t>(*field_word(i))
      .fetch_or(uint64_t{field_of(state)} << at, std::memory_order_release);
}

uint16_t PathVerdicts::text_state(std::string_view text, uint8_t depth_code) const {
  return static_cast<uint16_t>(extend(0, text) & ~DEPTH_MASK) | depth_code;
}

template <class Holds>
uint16_t PathVerdicts::flags_by(const Holds& component_holds) const {
  uint16_t flags = 0;
  for (std::string_view term : plain_excluded_) {
    if (component_holds(term)) {
      flags |= EXCLUDED_FOUND;
      break;
    }
  }
  for (size_t k = 0; k < tracked_terms_.size(); ++k) {
    if (component_holds(tracked_terms_[k])) flags |= static_cast<uint16_t>(1u << (FIRST_TERM_BIT + k));
  }
  return flags;
}

uint16_t PathVerdicts::extend_by_flags(uint16_t parent, uint16_t own) const {
  const uint16_t code = static_cast<uint16_t>((parent & DEPTH_MASK) + 1);
  if ((parent & DEPTH_MASK) == DEEP || code > MAX_DEPTH_CODE) return DEEP;
  return static_cast<uint16_t>((parent & ~DEPTH_MASK) | own | code);
}

uint16_t PathVerdicts::extend(uint16_t parent, std::string_view component) const {
  return extend_by_flags(parent, flags_by([&](std::string_view term) { return contains(component, term); }));
}

// The name is looked at in place in the name block (the bounds of lower_name),
// or its flags are read from the noted table.
inline uint16_t PathVerdicts::noted_flags(uint32_t i) const {
  uint16_t flags = 0;
  const size_t slots = 1 + tracked_terms_.size();
  for (size_t slot = plain_excluded_.empty() ? 1 : 0; slot < slots; ++slot) {
    const uint64_t word = std::atomic_ref<uint64_t>(noted_[slot * noted_words_ + i / 64]).load(std::memory_order_relaxed);
    flags |= static_cast<uint16_t>((word >> (i % 64) & 1) << (8 + slot));
  }
  return flags;
}

uint16_t PathVerdicts::name_flags(uint32_t i) const {
  if (noted_) return noted_flags(i);
  const std::string_view arena = volume_.name_arena;
  const size_t next = i + 1 < volume_.name_offsets.size() ? volume_.name_offsets[i + 1] : arena.size();
  const size_t begin = std::min<size_t>(volume_.name_offsets[i], arena.size());
  const size_t end = std::clamp<size_t>(next == 0 ? 0 : next - 1, begin, arena.size());
  return flags_by([&](std::string_view term) { return occurs_within(arena, begin, end, term); });
}

void PathVerdicts::prefetch_name(uint32_t i, bool bytes_too) const {
  if (noted_) return;  // the table is small and read instead
  if (!bytes_too) {
    __builtin_prefetch(&volume_.name_offsets[i]);
  } else if (volume_.name_offsets[i] < volume_.name_arena.size()) {
    __builtin_prefetch(volume_.name_arena.data() + volume_.name_offsets[i]);
  }
}

// Per thread, reused across batches: the folders of a batch whose state is not
// known yet ("nodes"), found through a small open-addressing table from record
// index to node, and the frontier of the level walk.
struct PathVerdicts::Workspace {
  static constexpr uint32_t NO_NODE = 0xFFFF'FFFF;
  struct Node {
    uint32_t record;
    uint32_t parent;     // a node, or NO_NODE when `base` is the parent's state
    uint16_t base = 0;
    uint16_t state = 0;  // 0 until settled
    uint16_t own = 0;    // the flags of its own name
  };
  std::vector<Node> nodes;
  std::vector<uint32_t> frontier, next;
  std::vector<uint32_t> parents;  // per candidate: the parent's record, or a code below
  std::vector<uint32_t> stack;
  std::vector<uint16_t> own;     // per candidate, the flags of its own name
  std::vector<uint16_t> fields;  // per candidate, its parent's field before the folders were resolved
  std::vector<uint32_t> table_keys, table_nodes, table_stamps;
  uint32_t stamp = 0;

  void reset() {
    nodes.clear();
    next.clear();
    if (table_keys.empty()) grow(1u << 8);
    if (++stamp == 0) {
      std::fill(table_stamps.begin(), table_stamps.end(), 0);
      stamp = 1;
    }
  }
  static size_t slot_of(uint32_t key, size_t mask) { return (key * 0x9E3779B1u) & mask; }
  void grow(size_t capacity) {
    table_keys.assign(capacity, 0);
    table_nodes.assign(capacity, 0);
    table_stamps.assign(capacity, 0);
    stamp = 1;
    for (uint32_t n = 0; n < nodes.size(); ++n) place(nodes[n].record, n);
  }
  void place(uint32_t key, uint32_t node) {
    const size_t mask = table_keys.size() - 1;
    size_t s = slot_of(key, mask);
    while (table_stamps[s] == stamp) s = (s + 1) & mask;
    table_stamps[s] = stamp;
    table_keys[s] = key;
    table_nodes[s] = node;
  }
  // The node of folder `record`, added (and put on `next`) when new.
  uint32_t node_of(uint32_t record) {
    const size_t mask = table_keys.size() - 1;
    for (size_t s = slot_of(record, mask); table_stamps[s] == stamp; s = (s + 1) & mask) {
      if (table_keys[s] == record) return table_nodes[s];
    }
    const uint32_t node = static_cast<uint32_t>(nodes.size());
    nodes.push_back({record, NO_NODE});
    next.push_back(node);
    if (nodes.size() * 2 > table_keys.size()) grow(table_keys.size() * 2);
    else place(record, node);
    return node;
  }
};

namespace {
// Codes of Workspace::parents besides a record index.
constexpr uint32_t PARENT_ROOT = 0xFFFF'FFFF;
constexpr uint32_t PARENT_ORPHAN = 0xFFFF'FFFE;
constexpr uint32_t PARENT_FULL = 0xFFFF'FFFD;  // only the full path decides
constexpr size_t RECORD_AHEAD = 16, SLOTS_AHEAD = 8;
constexpr uint32_t RECORD_AHEAD_FOLDERS = 16;
constexpr size_t BATCH = 4096;
// A batch whose candidates are this many or more and span at most this many
// times as many records gets its names' flags from scans of the name block.
constexpr size_t DENSE_MIN_CANDIDATES = 256;
constexpr uint64_t DENSE_MAX_SPREAD = 2;
}  // namespace

void PathVerdicts::decide(const uint32_t* candidates, size_t n, uint8_t* keep, const uint16_t* known_flags) const {
  if (uses_folder_table()) {
    decide_by_folders(candidates, n, keep, known_flags);
    return;
  }
  thread_local Workspace work;
  for (size_t from = 0; from < n; from += BATCH) {
    decide_batch(candidates + from, std::min(BATCH, n - from), keep + from, known_flags ? known_flags + from : nullptr,
                 work);
  }
}

uint32_t PathVerdicts::parent_code(uint32_t i) const {
  const IndexRecord& r = volume_.records[i];
  uint32_t p;
  if (linked_) {
    p = volume_.parent_index[i];
    if (p == NO_RECORD && r.parent_frn == ROOT_FRN) return PARENT_ROOT;
  } else {
    if (r.parent_frn == ROOT_FRN) return PARENT_ROOT;
    const uint32_t* found = volume_.by_frn.find(r.parent_frn);
    p = found ? *found : NO_RECORD;
  }
  return p >= count_ ? PARENT_ORPHAN : p;
}

// The stretch of the name block from the first candidate's name to the last
// one's is scanned once per term, and each occurrence is given to the
// candidate that owns it, as the needle scan of an evaluation does.
bool PathVerdicts::scan_own_flags(const uint32_t* candidates, size_t n, std::vector<uint16_t>& own) const {
  if (n < DENSE_MIN_CANDIDATES) return false;
  const uint32_t first = candidates[0], last = candidates[n - 1];
  if (last < first || uint64_t{last - first} + 1 > DENSE_MAX_SPREAD * uint64_t{n}) return false;
  if (std::adjacent_find(candidates, candidates + n, std::greater_equal<uint32_t>()) != candidates + n) return false;
  own.assign(n, 0);
  auto scan = [&](std::string_view term, uint16_t bit) {
    if (term.find('\0') != std::string_view::npos) return;  // in no name
    size_t j = 0;
    for_each_name_holding(volume_.name_arena, volume_.name_offsets, first, last + 1, term, [&](uint32_t owner) {
      while (j < n && candidates[j] < owner) ++j;
      if (j == n) return false;
      if (candidates[j] == owner) own[j] |= bit;
      return true;
    });
  };
  for (std::string_view term : plain_excluded_) scan(term, EXCLUDED_FOUND);
  for (size_t k = 0; k < tracked_terms_.size(); ++k) {
    scan(tracked_terms_[k], static_cast<uint16_t>(1u << (FIRST_TERM_BIT + k)));
  }
  return true;
}

void PathVerdicts::decide_batch(const uint32_t* candidates, size_t n, uint8_t* keep, const uint16_t* known_flags,
                                Workspace& work) const {
  const auto& records = volume_.records;
  const auto& by_frn = volume_.by_frn;
  work.reset();
  work.parents.resize(n);
  if (linked_ && volume_.frns_owned) {
    // Every live record owns its Frn, and the parents are in parent_index:
    // only the parents' states are fetched ahead.
    const uint32_t* parents = volume_.parent_index.data();
    for (size_t j = 0; j < n; ++j) {
      if (j + RECORD_AHEAD < n) __builtin_prefetch(&parents[candidates[j + RECORD_AHEAD]]);
      if (j + SLOTS_AHEAD < n && parents[candidates[j + SLOTS_AHEAD]] < count_)
        __builtin_prefetch(field_word(parents[candidates[j + SLOTS_AHEAD]]));
      const uint32_t i = candidates[j];
      work.parents[j] = parents[i] != NO_RECORD ? (parents[i] < count_ ? parents[i] : PARENT_ORPHAN) : parent_code(i);
    }
  } else {
    // The candidates' own map entries and parents, fetched ahead.
    for (size_t j = 0; j < n; ++j) {
      if (j + RECORD_AHEAD < n) __builtin_prefetch(&records[candidates[j + RECORD_AHEAD]]);
      if (j + SLOTS_AHEAD < n) {
        const IndexRecord& ahead = records[candidates[j + SLOTS_AHEAD]];
        by_frn.prefetch(ahead.frn & FRN_MASK);
        if (!linked_) by_frn.prefetch(ahead.parent_frn);
      }
      const uint32_t i = candidates[j];
      const Frn frn = records[i].frn & FRN_MASK;
      // The path is built from the record that owns the Frn; where that is not
      // this record (or the Frn is the root's), only the full path says what it is.
      const uint32_t* self = frn == ROOT_FRN ? nullptr : by_frn.find(frn);
      if (!self || *self != i) {
        work.parents[j] = PARENT_FULL;
      } else {
        work.parents[j] = parent_code(i);
        if (work.parents[j] < count_) __builtin_prefetch(field_word(work.parents[j]));
      }
    }
  }
  // The parents' fields, kept: only those not known yet are read again below.
  work.fields.resize(n);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t p = work.parents[j];
    work.fields[j] = p < count_ ? field(p) : 0;
    if (p < count_ && !(work.fields[j] & FIELD_KNOWN)) work.node_of(p);
  }
  resolve_folders(work);
  if (known_flags) {
    work.own.assign(known_flags, known_flags + n);
  } else if (noted_) {
    work.own.resize(n);
    for (size_t j = 0; j < n; ++j) work.own[j] = noted_flags(candidates[j]);
  } else if (!scan_own_flags(candidates, n, work.own)) {
    // Scattered candidates: the names one by one, their bytes fetched ahead.
    work.own.resize(n);
    for (size_t j = 0; j < n; ++j) {
      if (j + RECORD_AHEAD < n) prefetch_name(candidates[j + RECORD_AHEAD], false);
      if (j + SLOTS_AHEAD < n) prefetch_name(candidates[j + SLOTS_AHEAD], true);
      work.own[j] = name_flags(candidates[j]);
    }
  }
  for (size_t j = 0; j < n; ++j) {
    const uint32_t i = candidates[j];
    const uint32_t p = work.parents[j];
    if (p == PARENT_FULL) {
      keep[j] = passes_full(i, true);
      continue;
    }
    const uint16_t parent = p == PARENT_ROOT     ? root_field_
                            : p == PARENT_ORPHAN ? orphan_field_
                            : work.fields[j] & FIELD_KNOWN ? work.fields[j]
                                                           : field(p);
    const uint16_t state = below_field(parent, work.own[j]);
    if (state == DEEP) [[unlikely]] {
      keep[j] = passes_full(i, true);
      continue;
    }
    // Without a branch: where about half the candidates pass, a guess per
    // candidate would miss half the time.
    const uint16_t wanted = static_cast<uint16_t>(all_terms_mask_ | EXCLUDED_FOUND);
    keep[j] = (state & wanted) == all_terms_mask_;
  }
  // The terms that need the full path, apart: in the loop above, their test
  // would bring back the branch per candidate (a second look at those that
  // the full path kept already finds them kept again).
  if (!full_terms_.empty() || !full_excluded_.empty()) {
    for (size_t j = 0; j < n; ++j) {
      if (keep[j]) keep[j] = passes_full(candidates[j], false);
    }
  }
}

// Walks up from the nodes on `work.next`, a level at a time, until every chain
// meets a known state, the root or a break; then settles every node from its
// base down and stores the states.
void PathVerdicts::resolve_folders(Workspace& work) const {
  const auto& records = volume_.records;
  const auto& by_frn = volume_.by_frn;
  for (size_t level = 0; !work.next.empty(); ++level) {
    work.frontier.swap(work.next);
    work.next.clear();
    const size_t n = work.frontier.size();
    if (level > MAX_PATH_COMPONENTS) {  // deeper than a path keeps, or a cycle
      for (uint32_t node : work.frontier) work.nodes[node].base = DEEP;
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      if (linked_) {
        if (k + RECORD_AHEAD < n) __builtin_prefetch(&volume_.parent_index[work.nodes[work.frontier[k + RECORD_AHEAD]].record]);
      } else {
        if (k + RECORD_AHEAD < n) __builtin_prefetch(&records[work.nodes[work.frontier[k + RECORD_AHEAD]].record]);
        if (k + SLOTS_AHEAD < n) by_frn.prefetch(records[work.nodes[work.frontier[k + SLOTS_AHEAD]].record].parent_frn);
      }
      Workspace::Node& node = work.nodes[work.frontier[k]];
      const uint32_t p = parent_code(node.record);
      if (p == PARENT_ROOT) {
        node.base = root_state_;
        continue;
      }
      if (p == PARENT_ORPHAN) {
        node.base = orphan_state_;
        continue;
      }
      node.parent = p;  // a record for now; made a node below
      // Both halves of its state: load() reads the depth once the field is set.
      __builtin_prefetch(field_word(p));
      __builtin_prefetch(&depths_[p]);
    }
    for (size_t k = 0; k < n; ++k) {
      const uint32_t id = work.frontier[k];
      const uint32_t parent = work.nodes[id].parent;
      if (parent == Workspace::NO_NODE) continue;
      const uint16_t known = load(parent);
      if (known != 0) {
        work.nodes[id].base = known;
        work.nodes[id].parent = Workspace::NO_NODE;
      } else {
        const uint32_t parent_node = work.node_of(parent);  // may grow `nodes`
        work.nodes[id].parent = parent_node;
      }
    }
  }
  // The folders' own names, apart from the walk down below: their loads do not
  // wait for one another, so they can be fetched ahead, and so can the words
  // their states go to, which the walk down writes one after another.
  const size_t count = work.nodes.size();
  for (size_t k = 0; k < count; ++k) {
    if (k + RECORD_AHEAD < count) prefetch_name(work.nodes[k + RECORD_AHEAD].record, false);
    if (k + SLOTS_AHEAD < count) {
      const uint32_t ahead = work.nodes[k + SLOTS_AHEAD].record;
      prefetch_name(ahead, true);
      __builtin_prefetch(field_word(ahead), 1);
      __builtin_prefetch(&depths_[ahead], 1);
    }
    work.nodes[k].own = name_flags(work.nodes[k].record);
  }
  for (uint32_t start = 0; start < work.nodes.size(); ++start) {
    if (work.nodes[start].state != 0) continue;
    work.stack.clear();
    uint16_t state = DEEP;
    for (uint32_t id = start;;) {
      const Workspace::Node& node = work.nodes[id];
      if (node.state != 0) {
        state = node.state;
        break;
      }
      if (work.stack.size() > MAX_PATH_COMPONENTS) break;  // a cycle: DEEP
      work.stack.push_back(id);
      if (node.parent == Workspace::NO_NODE) {
        state = node.base != 0 ? node.base : DEEP;  // no base: cut by the level limit
        break;
      }
      id = node.parent;
    }
    for (auto it = work.stack.rbegin(); it != work.stack.rend(); ++it) {
      Workspace::Node& node = work.nodes[*it];
      state = extend_by_flags(state, node.own);
      node.state = state;
      store(node.record, state);
    }
  }
}

// Each folder's field from its parent's, up the folder table's own parent
// column until a settled folder, the root or a break, then down again. Threads
// that meet the same folders store the same bytes (the depth first, then the
// field, which a reader of a set field then sees), so no lock.
void PathVerdicts::settle_folders(uint32_t first, uint32_t last) const {
  if (!uses_folder_table()) return;
  const uint32_t end = std::min(last, folder_count_);
  const uint32_t* folder_parents = volume_.folder_parents.data();
  const uint32_t* folder_records = volume_.folder_records.data();
  auto settled = [&](uint32_t f) -> uint16_t {
    const uint8_t field = std::atomic_ref<uint8_t>(folder_fields_[f]).load(std::memory_order_acquire);
    if (!(field & FIELD_KNOWN)) return 0;
    const uint8_t depth = std::atomic_ref<uint8_t>(folder_depths_[f]).load(std::memory_order_relaxed);
    return static_cast<uint16_t>((field >> FIELD_FLAGS_SHIFT) << 8 | depth);
  };
  auto settle = [&](uint32_t f, uint16_t state) {
    std::atomic_ref<uint8_t>(folder_depths_[f]).store(static_cast<uint8_t>(state & DEPTH_MASK),
                                                      std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(folder_fields_[f]).store(static_cast<uint8_t>(field_of(state)),
                                                      std::memory_order_release);
  };
  thread_local std::vector<uint32_t> stack;
  for (uint32_t f = first; f < end; ++f) {
    if (f + RECORD_AHEAD_FOLDERS < end) {
      __builtin_prefetch(&folder_parents[f + RECORD_AHEAD_FOLDERS]);
      const uint32_t ahead = folder_parents[f + RECORD_AHEAD_FOLDERS / 2];
      if (ahead < folder_count_) __builtin_prefetch(&folder_fields_[ahead]);
    }
    if (settled(f) != 0) continue;
    // Mostly the folder's parent has a lower number (folders are numbered a
    // level at a time) and is settled already, or the parent is a code.
    const uint32_t parent = folder_parents[f];
    uint16_t base = 0;
    if (parent < folder_count_) base = settled(parent);
    else if (parent == FOLDER_ROOT) base = root_state_;
    else if (parent == FOLDER_NONE) base = DEEP;  // below a file's record: the full path decides
    else base = orphan_state_;
    if (base != 0) {
      settle(f, extend_by_flags(base, noted_flags(folder_records[f])));
      continue;
    }
    // Else up the folder table's parent column until a settled folder, the
    // root or a break, then down again.
    stack.clear();
    uint16_t state = DEEP;
    for (uint32_t g = f;;) {
      if (stack.size() > MAX_PATH_COMPONENTS) break;  // deeper than a path keeps, or a cycle: DEEP
      stack.push_back(g);
      const uint32_t up = folder_parents[g];
      if (up == FOLDER_ROOT) {
        state = root_state_;
        break;
      }
      if (up == FOLDER_NONE) break;  // below a file's record: the full path decides
      if (up >= folder_count_) {  // FOLDER_ORPHAN
        state = orphan_state_;
        break;
      }
      if (const uint16_t known = settled(up); known != 0) {
        state = known;
        break;
      }
      g = up;
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      state = extend_by_flags(state, noted_flags(folder_records[*it]));
      settle(*it, state);
    }
  }
  // Every folder of the range is settled now: its whole words packed (the
  // range that ends the folders takes the code fields' words too).
  const size_t first_word = (size_t{first} + 63) / 64;
  const size_t last_word = last >= folder_count_ ? packed_words_ : last / 64;
  if (first_word < last_word) pack_folders(first_word, last_word);
}

void PathVerdicts::pack_folders(size_t first_word, size_t last_word) const {
  for (size_t w = first_word; w < last_word; ++w) {
    const uint8_t* fields = folder_fields_.get() + 64 * w;
    for (unsigned b = 0; b < packed_bits_; ++b) packed_[w * packed_bits_ + b] = bytes_with_bit(fields, packed_shifts_[b]);
  }
}

void PathVerdicts::decide_by_folders(const uint32_t* candidates, size_t n, uint8_t* keep,
                                     const uint16_t* known_flags) const {
  const uint32_t* parent_folders = volume_.parent_folders.data();
  const uint8_t* fields = folder_fields_.get();
  const uint16_t wanted = static_cast<uint16_t>(all_terms_mask_ | EXCLUDED_FOUND);
  for (size_t j = 0; j < n; ++j) {
    if (j + SLOTS_AHEAD < n) {
      const uint32_t ahead = parent_folders[candidates[j + SLOTS_AHEAD]];
      if (ahead < folder_count_) __builtin_prefetch(&fields[ahead]);
    }
    const uint32_t i = candidates[j];
    const uint32_t folder = parent_folders[i];
    uint16_t parent;
    if (folder < folder_count_) [[likely]] {
      parent = fields[folder];
    } else if (folder == FOLDER_ROOT) {
      parent = root_field_;
    } else if (folder == FOLDER_NONE) {
      keep[j] = passes_full(i, true);
      continue;
    } else {
      parent = orphan_field_;
    }
    const uint16_t state = below_field(parent, known_flags ? known_flags[j] : noted_flags(i));
    if (state == DEEP) [[unlikely]] {
      keep[j] = passes_full(i, true);
      continue;
    }
    keep[j] = (state & wanted) == all_terms_mask_;
  }
  if (!full_terms_.empty() || !full_excluded_.empty()) {
    for (size_t j = 0; j < n; ++j) {
      if (keep[j]) keep[j] = passes_full(candidates[j], false);
    }
  }
}

uint64_t PathVerdicts::decide_word(uint32_t first, uint64_t candidates) const {
  const uint32_t n = std::min<uint32_t>(64, count_ - std::min(first, count_));
  if (n < 64) candidates &= (uint64_t{1} << n) - 1;
  if (candidates == 0) return 0;
  const uint32_t* parent_folders = volume_.parent_folders.data() + first;
  const uint32_t folders = folder_count_;
  // Per field bit a word of the 64 records' parent folders' bits, from the
  // packed words (a code's field past the folders'; any other number past
  // them is no record).
  uint64_t parent_bits[2 + MAX_PACKED_TERMS] = {};
  // With the count of bits known to the compiler, the words stay in registers.
  auto gather = [&]<unsigned BITS>() {
    uint64_t got[BITS] = {};
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t folder = parent_folders[k];
      const uint32_t code = folder - FOLDER_NONE;
      const uint32_t at = folder < folders ? folder : folders + (code < CODE_FIELDS ? code : FOLDER_ORPHAN - FOLDER_NONE);
      const uint64_t* words = packed_.get() + size_t{at / 64} * BITS;
      for (unsigned b = 0; b < BITS; ++b) got[b] |= (words[b] >> (at % 64) & 1) << k;
    }
    std::copy(got, got + BITS, parent_bits);
  };
#if defined(__x86_64__)
  static const bool avx2 = have_avx2();
  if (avx2 && n == 64 && folders > 0) {
    const uint64_t* packed = packed_.get();
    switch (packed_bits_) {
      case 1: gather_folder_bits_avx2<1>(parent_folders, folders, packed, parent_bits); break;
      case 2: gather_folder_bits_avx2<2>(parent_folders, folders, packed, parent_bits); break;
      case 3: gather_folder_bits_avx2<3>(parent_folders, folders, packed, parent_bits); break;
      case 4: gather_folder_bits_avx2<4>(parent_folders, folders, packed, parent_bits); break;
      case 5: gather_folder_bits_avx2<5>(parent_folders, folders, packed, parent_bits); break;
      case 6: gather_folder_bits_avx2<6>(parent_folders, folders, packed, parent_bits); break;
      default: gather_folder_bits_avx2<7>(parent_folders, folders, packed, parent_bits); break;
    }
  } else
#endif
  switch (packed_bits_) {
    case 1: gather.template operator()<1>(); break;
    case 2: gather.template operator()<2>(); break;
    case 3: gather.template operator()<3>(); break;
    case 4: gather.template operator()<4>(); break;
    case 5: gather.template operator()<5>(); break;
    case 6: gather.template operator()<6>(); break;
    default: gather.template operator()<7>(); break;  // a one-byte field holds at most 7 tested bits
  }
  auto noted_word = [&](size_t slot) {
    return std::atomic_ref<uint64_t>(noted_[slot * noted_words_ + first / 64]).load(std::memory_order_relaxed);
  };
  // A record passes when its folder or its own name holds each term, neither
  // holds an excluded text, and its path is not too deep.
  const uint64_t deep = parent_bits[0];
  uint64_t kept = ~deep;
  unsigned b = 1;
  if (!plain_excluded_.empty()) kept &= ~(parent_bits[b++] | noted_word(0));
  for (size_t t = 0; t < tracked_terms_.size(); ++t) kept &= parent_bits[b++] | noted_word(1 + t);
  kept &= candidates;
  for (uint64_t bits = deep & candidates; bits != 0; bits &= bits - 1) [[unlikely]] {
    const unsigned k = static_cast<unsigned>(std::countr_zero(bits));
    if (passes_full(first + k, true)) kept |= uint64_t{1} << k;
  }
  if (!full_terms_.empty() || !full_excluded_.empty()) {
    for (uint64_t bits = kept; bits != 0; bits &= bits - 1) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(bits));
      if (!passes_full(first + k, false)) kept &= ~(uint64_t{1} << k);
    }
  }
  return kept;
}

bool PathVerdicts::passes_full(uint32_t i, bool plain_too) const {
  thread_local std::string path;
  path.clear();
  append_lower_record_path(volume_, volume_.records[i].frn, path);
  if (plain_too) {
    return std::all_of(path_terms_.begin(), path_terms_.end(), [&](const std::string& t) { return contains(path, t); }) &&
           std::none_of(excluded_.begin(), excluded_.end(), [&](const std::string& t) { return contains(path, t); });
  }
  return std::all_of(full_terms_.begin(), full_terms_.end(), [&](std::string_view t) { return contains(path, t); }) &&
         std::none_of(full_excluded_.begin(), full_excluded_.end(), [&](std::string_view t) { return contains(path, t); });
}

}  // namespace vorlisk
