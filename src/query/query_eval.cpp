// Query evaluation. The needle scan walks the name block left to right; every
// occurrence is given to the record that owns its first byte (binary search over
// the 32-bit offsets), after which the scan jumps to the next record's name, as
// a second occurrence in the same name could add nothing. Large indexes are cut
// into many small contiguous record ranges that the threads of one long-lived
// pool (index/worker_pool.h) claim one at a time, scan and filter; their
// outputs are joined in range order, so the result is the same ascending list
// as a single pass would give. The tests of a
// candidate run name first, then record, so that most candidates never load
// their record; the path test runs last, over all candidates at once, from
// per-folder verdicts (path_verdicts.h) instead of a path built per candidate,
// with the flags of each candidate's name that the scan took while it had the
// bytes, and, for a needle that many names hold, those of the folders' names
// noted during the same scan. Without a needle every live record is a
// candidate, so each range is evaluated whole, path test included, a batch at
// a time, after a first pass over the ranges that notes the names for the
// path test when many records pass the other filters (where the flags byte
// and the folder table are a record's whole test, 64 records a word, each
// worker deciding a slice of its own into a bit per record and writing its
// hits to their place); an extension or a time
// test then passes over most records by the index's one-byte extension code
// and two-byte time bucket, and reads only the names and rows of the records
// those let through.
#include "query/query_eval.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/path_style.h"
#include "platform/platform_info.h"
#include "query/byte_masks.h"
#include "query/path_verdicts.h"
#include "query/query_filters.h"
#include "query/substring_scan.h"
#include "index/worker_pool.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// Indexes below this many records are evaluated on the caller's thread alone:
// waking workers would cost more than the scan.
constexpr uint32_t PARALLEL_MIN_RECORDS = 1u << 18;
constexpr unsigned MAX_WORKERS = 8;
// Tasks per worker of a parallel evaluation (record ranges, shares of the
// candidates of a path test), claimed one at a time.
constexpr unsigned TASKS_PER_WORKER = 16;
// The names sampled for the share that holds the needle, and the share (one
// name in this many) from which noting the names for the path test pays.
constexpr uint32_t NEEDLE_SAMPLES = 2048;
constexpr uint64_t NOTED_MIN_SHARE = 64;
// The fewest candidates of a path-test share: a share resolves the folders
// above its candidates, so a very small one would repeat the work of others.
constexpr size_t MIN_PATH_SHARE = 2048;
// The rows of the records whose names pass that are fetched at once, and how
// far ahead of a pass over every row the rows are fetched.
constexpr size_t ROWS_AHEAD = 32;
constexpr uint32_t ROWS_STREAMED_AHEAD = 64;
// The records that an extension code or a time bucket lets through, gathered
// before their names or rows are read.
constexpr size_t CODED_BATCH = 64;
// Records per batch of the single-thread evaluation when a path test follows.
constexpr uint32_t PATH_BATCH_RECORDS = 1u << 16;

// A wildcard pattern prepared once per call: cut at its '*' into pieces, each
// of a fixed number of bytes ('?' stands for one byte, and for a literal '*'
// or '?' of a name, as Linux names may hold them). The first piece is tied to
// the name's start and the last to its end unless a '*' stands before or after
// them; the pieces between are placed left to right, each at the first place
// after the one before. That leftmost place leaves the most room for the
// pieces after it, so it finds a match whenever there is one, with a search
// per piece instead of a byte loop that backtracks over the name. A match
// needs min_length bytes, so a huge pattern costs nothing against the short
// names it cannot match.
struct Pattern {
  struct Piece {
    std::string text;
    bool has_any_byte = false;  // holds '?'

    bool matches_at(const char* at) const {
      if (!has_any_byte) return std::memcmp(at, text.data(), text.size()) == 0;
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '?' && text[k] != at[k]) return false;
      }
      return true;
    }
    // The first place of this piece in name[from, to), or npos.
    size_t find_in(std::string_view name, size_t from, size_t to) const {
      if (to - from < text.size()) return std::string_view::npos;
      if (!has_any_byte) {
        return name.substr(0, to).find(text, from);
      }
      for (size_t at = from; at + text.size() <= to; ++at) {
        if (matches_at(name.data() + at)) return at;
      }
      return std::string_view::npos;
    }
  };
  std::vector<Piece> pieces;  // the runs between stars, none empty
  bool has_star = false;
  bool free_start = false;  // a '*' before the first piece
  bool free_end = false;    // a '*' after the last piece
  size_t min_length = 0;

  explicit Pattern(std::string_view p) {
    has_star = p.find('*') != std::string_view::npos;
    free_start = !p.empty() && p.front() == '*';
    free_end = !p.empty() && p.back() == '*';
    while (!p.empty()) {
      const size_t cut = std::min(p.find('*'), p.size());
      if (cut > 0) {
        const std::string_view run = p.substr(0, cut);
        pieces.push_back({std::string(run), run.find('?') != std::string_view::npos});
        min_length += run.size();
      }
      p.remove_prefix(std::min(cut + 1, p.size()));
    }
  }

  bool matches(std::string_view name) const {
    if (name.size() < min_length) return false;
    if (!has_star) return name.size() == min_length && (pieces.empty() || pieces[0].matches_at(name.data()));
    size_t first = 0, last = pieces.size();  // the pieces still to place
    size_t from = 0, to = name.size();       // where they may go
    if (!free_start && first < last) {
      if (!pieces[first].matches_at(name.data())) return false;
      from = pieces[first++].text.size();
    }
    if (!free_end && first < last) {
      const Piece& tail = pieces[--last];
      to = name.size() - tail.text.size();
      if (!tail.matches_at(name.data() + to)) return false;
    }
    // Both ends tied: min_length keeps from <= to.
    for (; first < last; ++first) {
      const size_t at = pieces[first].find_in(name, from, to);
      if (at == std::string_view::npos) return false;
      from = at + pieces[first].text.size();
    }
    return true;
  }
};

bool contains(std::string_view text, std::string_view part) {
  return part.size() <= text.size() && find_substring(text, part) != std::string_view::npos;
}

struct Alternative {
  bool wildcard;
  std::string_view literal;
  std::optional<Pattern> pattern;
};

// The filters of the table (query_filters.h) that the tests below decide
// themselves; every other filter a query holds is decided by its row's plain
// test.
constexpr std::string_view TUNED_FILTERS[] = {"extensions", "path_terms", "excluded", "size",  "mtime",
                                              "kind",       "any_of",     "wildcards", "terms"};

bool is_tuned(const QueryFilter& filter) {
  return std::find(std::begin(TUNED_FILTERS), std::end(TUNED_FILTERS), filter.name.value) != std::end(TUNED_FILTERS);
}

// The records that have both a record and an offset (none without names).
uint32_t evaluated_count(const VolumeIndex& v) {
  return v.name_arena.empty() ? 0 : static_cast<uint32_t>(std::min<size_t>(v.records.size(), v.name_offsets.size()));
}

struct PreparedQuery {
  const VolumeIndex& volume;
  const ParsedQuery& query;
  uint32_t count = 0;  // records that have both a record and an offset
  std::optional<std::string_view> needle;
  std::vector<std::string_view> remaining_terms;
  std::vector<std::string> suffixes;
  std::vector<Pattern> wildcards;
  std::vector<std::vector<Alternative>> groups;
  bool needs_path = false;
  bool has_name_tests = false;
  // The plain tests of the filters the query holds that have no tuned test.
  std::vector<NameTestFn> plain_name_tests;
  std::vector<RecordTestFn> plain_record_tests;
  std::vector<PathTestFn> plain_path_tests;
  struct SuffixWord {
    size_t length;
    unsigned shift;
    uint64_t bits;
  };
  std::vector<SuffixWord> suffix_words;  // the suffixes as words, when all are at most 8 bytes
  bool suffix_words_exact = false;
  // The index's extension codes when it has one per record and the query
  // tests extensions, and which codes an extension of the query has.
  const uint8_t* extension_codes = nullptr;
  std::array<bool, 256> wanted_codes{};
  // The index's time buckets when it has one per record and the query tests
  // times, and the sure buckets that may pass: [bucket_low, bucket_high].
  const uint16_t* mtime_buckets = nullptr;
  uint32_t bucket_low = 0, bucket_span = 0;  // [low, low + span], none when low > MTIME_BUCKET_LAST
  std::optional<PathVerdicts> verdicts;
  // The index's record flags when it has one byte per record and the query
  // tests nothing else of a record's row: passes_record reads that byte.
  const uint8_t* record_flags = nullptr;

  const EvalOptions* options = nullptr;  // for superseded()
  bool superseded() const { return options && options->superseded(); }

  // Per value of a record_flags byte, whether a record with it passes
  // passes_record (when record_flags is set).
  std::array<uint8_t, 256> flags_pass{};
  // The same as a test of bits: a byte passes when (f ^ flags_flip) &
  // flags_tested is 0.
  uint8_t flags_flip = 0, flags_tested = 0;
  // Without a needle or a name test, and with the folder table: a record's
  // whole test is its flags byte and its folder's field, 64 records a word
  // (evaluate_by_words).
  bool by_words = false;

  bool states_to_clear = false;  // the path states are cleared by the workers
  // The evaluation runs in two phases (evaluate_parallel), and the path test
  // reads the flags of the folders' names from the table that phase 1 fills
  // (without a needle, a phase of its own).
  bool names_noted = false;

  PreparedQuery(const VolumeIndex& v, const ParsedQuery& q, bool workers_clear_states, bool every_record)
      : volume(v), query(q), count(evaluated_count(v)) {
    needle = choose_needle(q);
    for (const auto& term : q.terms) {
      if (!needle || term != *needle) remaining_terms.push_back(term);
    }
    for (const auto& ext : q.extensions) suffixes.push_back("." + ext);
    suffix_words_exact = !suffixes.empty();
    for (const std::string& suffix : suffixes) {
      if (suffix.size() > 8) suffix_words_exact = false;
      if (!suffix_words_exact) break;
      uint64_t bits = 0;
      for (size_t k = suffix.size(); k-- > 0;) bits = bits << 8 | static_cast<unsigned char>(suffix[k]);
      suffix_words.push_back({suffix.size(), static_cast<unsigned>(64 - 8 * suffix.size()), bits});
    }
    if (!suffix_words_exact) suffix_words.clear();
    if (!q.extensions.empty() && v.extension_codes.size() >= count) {
      extension_codes = v.extension_codes.data();
      for (const auto& ext : q.extensions) wanted_codes[extension_code_of_suffix(ext)] = true;
    }
    if ((q.mtime_min || q.mtime_max) && v.mtime_buckets.size() >= count) {
      mtime_buckets = v.mtime_buckets.data();
      // A bound's own bucket may hold times on both sides of it, so it stays
      // in; a bound at or below 0 leaves every sure bucket on one side.
      auto raw = [](int64_t bound) {
        return static_cast<int32_t>(std::clamp<int64_t>(bound >> MTIME_BUCKET_SHIFT, 0, MTIME_BUCKET_LAST));
      };
      const int32_t low = q.mtime_min ? raw(*q.mtime_min) : 0;
      const int32_t high = q.mtime_max ? raw(*q.mtime_max) : MTIME_BUCKET_LAST;
      bucket_low = high >= low ? static_cast<uint32_t>(low) : MTIME_BUCKET_LAST + 1u;
      bucket_span = high >= low ? static_cast<uint32_t>(high - low) : 0;
    }
    for (const auto& w : q.wildcards) wildcards.emplace_back(w);
    for (const auto& group : q.any_of) {
      auto& alternatives = groups.emplace_back();
      for (const auto& alt : group) {
        bool wild = alt.find_first_of("*?") != std::string::npos;
        alternatives.push_back({wild, alt, wild ? std::optional<Pattern>(Pattern(alt)) : std::nullopt});
      }
    }
    for (const QueryFilter& filter : query_filters()) {
      if (!filter.holds(q)) continue;
      const FilterTest& test = filter.test;
      if (test.subject == FilterSubject::Path) needs_path = true;
      if (is_tuned(filter)) continue;
      if (test.on_name) plain_name_tests.push_back(test.on_name);
      if (test.on_record) plain_record_tests.push_back(test.on_record);
      if (test.on_path) plain_path_tests.push_back(test.on_path);
    }
    if (v.record_flags.size() >= count && !q.size_gt && !q.size_lt && !q.mtime_min && !q.mtime_max &&
        plain_record_tests.empty()) {
      record_flags = v.record_flags.data();
      // A tombstone and an excluded record never pass; a system record only
      // when the query takes them; the kind by the folder bit.
      flags_tested = static_cast<uint8_t>(RECORD_FLAG_DELETED | RECORD_FLAG_EXCLUDED |
                                          (q.include_system ? 0 : RECORD_FLAG_SYSTEM) |
                                          (q.kind == KIND_FILES || q.kind == KIND_DIRS ? RECORD_FLAG_DIR : 0));
      flags_flip = q.kind == KIND_DIRS ? RECORD_FLAG_DIR : 0;
      for (unsigned f = 0; f < flags_pass.size(); ++f) flags_pass[f] = ((f ^ flags_flip) & flags_tested) == 0;
    }
    has_name_tests = !suffixes.empty() || !remaining_terms.empty() || !wildcards.empty() || !groups.empty() ||
                     !plain_name_tests.empty();
    states_to_clear = needs_path && count > 0 && workers_clear_states;
    uint64_t estimated_candidates = 0;
    names_noted = needs_path && count > 0 && every_record && candidates_are_common(estimated_candidates);
    // A table of every folder pays where the candidates outnumber the
    // folders; fewer candidates lie below fewer folders, resolved per batch.
    const bool folder_table = names_noted && estimated_candidates * 8 >= v.folder_records.size();
    if (needs_path && count > 0)
      verdicts.emplace(v, count, q.path_terms, q.excluded, !states_to_clear, names_noted, folder_table);
    by_words = verdicts && verdicts->uses_folder_table() && !needle && !has_name_tests && record_flags &&
               !extension_codes && !mtime_buckets && plain_path_tests.empty();
  }

  // The bits of the records first .. first + 63 below `last` that pass
  // passes_record, from their flags bytes (with record_flags set).
  uint64_t record_word(uint32_t first, uint32_t last) const {
    const uint32_t n = std::min<uint32_t>(64, last - first);
    if (n == 64) return bytes_clear_of(record_flags + first, flags_flip, flags_tested);
    uint64_t bits = 0;
    for (uint32_t k = 0; k < n; ++k) bits |= uint64_t{flags_pass[record_flags[first + k]]} << k;
    return bits;
  }

  // Whether one record in NOTED_MIN_SHARE or more is a candidate of the path
  // test (its name holds the needle; without one, it passes the other
  // filters), judged from evenly spaced records (names sorted by text cluster,
  // so a stretch of the block could mislead). Below that, the few folders
  // above the candidates cost less read from their own names than a scan of
  // every name for the texts of the path test.
  // `estimated` gets the candidates that the samples foretell.
  bool candidates_are_common(uint64_t& estimated) const {
    const uint32_t step = std::max<uint32_t>(1, count / NEEDLE_SAMPLES);
    uint64_t sampled = 0, holding = 0;
    for (uint32_t i = step / 2; i < count; i += step, ++sampled) {
      holding += (needle ? contains(name(i), *needle) : passes(i)) ? 1 : 0;
    }
    estimated = sampled == 0 ? 0 : holding * count / sampled;
    return holding * NOTED_MIN_SHARE >= sampled;
  }

  size_t name_end(uint32_t i) const {
    size_t end = i + 1 < count ? volume.name_offsets[i + 1] : volume.name_arena.size();
    return end == 0 ? 0 : end - 1;
  }
  std::string_view name(uint32_t i) const {
    size_t begin = std::min<size_t>(volume.name_offsets[i], volume.name_arena.size());
    size_t end = std::max(begin, std::min(name_end(i), volume.name_arena.size()));
    return std::string_view(volume.name_arena).substr(begin, end - begin);
  }

  // The filters on the name (6 to 9): extensions, remaining terms, wildcards,
  // groups.
  bool passes_name(std::string_view n) const {
    if (!suffixes.empty()) {
      bool any = std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
        return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
      });
      if (!any) return false;
    }
    for (std::string_view term : remaining_terms) {
      if (!contains(n, term)) return false;
    }
    for (const Pattern& pattern : wildcards) {
      if (!pattern.matches(n)) return false;
    }
    for (const auto& group : groups) {
      bool any = std::any_of(group.begin(), group.end(), [&](const Alternative& alt) {
        return alt.wildcard ? alt.pattern->matches(n) : contains(n, alt.literal);
      });
      if (!any) return false;
    }
    for (NameTestFn test : plain_name_tests) {
      if (!test(query, n)) return false;
    }
    return true;
  }

  // The tombstone and the filters on the record (1 to 5).
  [[gnu::always_inline]] bool passes_record(uint32_t i) const {
    if (record_flags) return flags_pass[record_flags[i]];
    const IndexRecord& r = volume.records[i];
    if (r.deleted || r.excluded) return false;
    if (r.system && !query.include_system) return false;
    if (query.kind == KIND_FILES && r.is_dir) return false;
    if (query.kind == KIND_DIRS && !r.is_dir) return false;
    if (query.size_gt || query.size_lt) {
      uint64_t v = entry_size_value(volume, i, query.use_alloc);
      if (query.size_gt && v <= *query.size_gt) return false;
      if (query.size_lt && v >= *query.size_lt) return false;
    }
    if (query.mtime_min || query.mtime_max) {
      if (r.mtime_ms == 0) return false;
      if (query.mtime_min && r.mtime_ms < *query.mtime_min) return false;
      if (query.mtime_max && r.mtime_ms >= *query.mtime_max) return false;
    }
    for (RecordTestFn test : plain_record_tests) {
      if (!test(query, volume, i)) return false;
    }
    return true;
  }

  // Whether the time of record i may pass the time test by its bucket (an
  // unsure bucket may); passes_record decides.
  bool bucket_may_pass(uint32_t i) const {
    const uint32_t b = mtime_buckets[i];
    return (static_cast<uint16_t>(b - 1) >= MTIME_BUCKET_LAST - 1) | (b - bucket_low <= bucket_span);
  }
  // The same for the 64 records from `first` (all below `count`), one bit each.
  uint64_t buckets_may_pass(uint32_t first) const {
    uint64_t bits = 0;
    for (unsigned k = 0; k < 64; ++k) bits |= uint64_t{bucket_may_pass(first + k)} << k;
    return bits;
  }

  // The extension test straight from the name block: the 8 bytes before a
  // name's 0 byte, compared with each suffix as a little-endian word. It only
  // prefilters (passes() tests the extensions again), so it may say yes
  // where it cannot tell: near the start of the block or for long suffixes.
  bool ends_with_a_suffix(uint32_t i) const {
    const size_t end = i + 1 < count ? volume.name_offsets[i + 1] : volume.name_arena.size();
    if (end < 9 || end > volume.name_arena.size() || !suffix_words_exact) return true;
    uint64_t word;
    std::memcpy(&word, volume.name_arena.data() + end - 9, 8);
    const size_t length = end - 1 - volume.name_offsets[i];
    for (const SuffixWord& suffix : suffix_words) {
      if (length > suffix.length && (word >> suffix.shift) == suffix.bits) return true;
    }
    return false;
  }

  // Every filter gives its verdict independently of the others, so the order
  // of the tests only decides what they cost: the name first (its bytes are in
  // the cache after the name-block scan, and it spares reading the record of
  // most candidates), then the record. The path test (filter 10) is the
  // caller's: it runs over the candidates afterwards (test_paths).
  // Inline in the loops over records: a call per record costs a quarter of a
  // time filter's pass over ten million of them on one processor.
  [[gnu::always_inline]] bool passes(uint32_t i) const {
    if (has_name_tests && !passes_name(name(i))) return false;
    return passes_record(i);
  }

  // Keeps the entries of candidates[from, to) that pass the path test, in
  // order, by setting keep[j]; `name_flags`, when not empty, holds
  // evaluate_range's flags of every candidate.
  void test_paths(const std::vector<uint32_t>& candidates, const std::vector<uint16_t>& name_flags, size_t from,
                  size_t to, uint8_t* keep) const {
    if (from >= to) return;
    verdicts->decide(candidates.data() + from, to - from, keep + from,
                     name_flags.empty() ? nullptr : name_flags.data() + from);
    if (plain_path_tests.empty()) return;
    std::string path;
    for (size_t j = from; j < to; ++j) {
      if (!keep[j]) continue;
      path.clear();
      append_lower_record_path(volume, volume.records[candidates[j]].frn, path);
      keep[j] = std::all_of(plain_path_tests.begin(), plain_path_tests.end(),
                            [&](PathTestFn test) { return test(query, path); });
    }
  }

  // Evaluates the records [first, last) into `out`, ascending, with every
  // filter but the path test. With a needle and a path test, `name_flags`
  // (when given) gets the path verdicts' flags of each appended name, taken
  // while the scan has its bytes in the cache; with names noted, the names of
  // the range are noted first, while the needle scan will find them cached.
  void evaluate_range(uint32_t first, uint32_t last, std::vector<uint32_t>& out, size_t max_hits,
                      std::vector<uint16_t>* name_flags = nullptr) const {
    if (first >= last || max_hits == 0) return;
    const size_t stop = out.size() + max_hits;
    if (!needle && !has_name_tests && mtime_buckets) {
      // The records whose time may pass, a batch at a time, their rows
      // fetched before they are tested.
      uint32_t batch[CODED_BATCH + 64];
      for (uint32_t i = first; i < last;) {
        size_t n = 0;
        for (; i < last && n < CODED_BATCH; i += 64) {
          uint64_t bits = i + 64 <= last ? buckets_may_pass(i) : 0;
          if (i + 64 > last) {
            for (uint32_t k = 0; i + k < last; ++k) bits |= uint64_t{bucket_may_pass(i + k)} << k;
          }
          for (; bits != 0; bits &= bits - 1) {
            const uint32_t at = i + static_cast<uint32_t>(std::countr_zero(bits));
            batch[n++] = at;
            __builtin_prefetch(&volume.records[at]);
          }
        }
        i = std::min(i, last);
        for (size_t k = 0; k < n; ++k) {
          if (!passes_record(batch[k])) continue;
          out.push_back(batch[k]);
          if (out.size() == stop) return;
        }
      }
      return;
    }
    if (!needle && !has_name_tests) {
      for (uint32_t i = first; i < last; ++i) {
        if (!record_flags && i + ROWS_STREAMED_AHEAD < last) __builtin_prefetch(&volume.records[i + ROWS_STREAMED_AHEAD]);
        if (passes_record(i)) {
          out.push_back(i);
          if (out.size() == stop) return;
        }
      }
      return;
    }
    // The records whose names pass wait here, their rows fetched, until
    // ROWS_AHEAD of them have gathered: the rows of scattered names lie
    // anywhere in hundreds of megabytes, and reading them one at a time would
    // wait for each in turn.
    uint32_t waiting[ROWS_AHEAD];
    uint16_t waiting_flags[ROWS_AHEAD];
    size_t waiting_count = 0;
    auto flush = [&] {
      for (size_t k = 0; k < waiting_count && out.size() != stop; ++k) {
        if (!passes_record(waiting[k])) continue;
        out.push_back(waiting[k]);
        if (name_flags) name_flags->push_back(waiting_flags[k]);
      }
      waiting_count = 0;
      return out.size() != stop;
    };
    auto offer = [&](uint32_t i) {
      if (!record_flags) __builtin_prefetch(&volume.records[i]);
      waiting[waiting_count] = i;
      waiting_flags[waiting_count] = name_flags ? verdicts->name_flags(i) : 0;
      return ++waiting_count < ROWS_AHEAD || flush();
    };
    if (!needle && extension_codes) {
      // The records whose extension code is wanted, a batch at a time, their
      // name ends fetched before the names are tested: they lie one in tens
      // of records apart, each on lines of its own.
      uint32_t batch[CODED_BATCH];
      for (uint32_t i = first; i < last;) {
        size_t n = 0;
        for (; i < last && n < CODED_BATCH; ++i) {
          if (!wanted_codes[extension_codes[i]] || (mtime_buckets && !bucket_may_pass(i))) continue;
          batch[n++] = i;
          __builtin_prefetch(&volume.name_offsets[i]);
        }
        for (size_t k = 0; k < n; ++k) {
          const uint32_t at = volume.name_offsets[batch[k]];
          if (at < volume.name_arena.size()) __builtin_prefetch(volume.name_arena.data() + at);
        }
        for (size_t k = 0; k < n; ++k) {
          if (!suffix_words.empty() && !ends_with_a_suffix(batch[k])) continue;
          if (passes_name(name(batch[k])) && !offer(batch[k])) return;
        }
      }
      flush();
      return;
    }
    if (!needle) {
      for (uint32_t i = first; i < last; ++i) {
        if (!suffix_words.empty() && !ends_with_a_suffix(i)) continue;
        if (passes_name(name(i)) && !offer(i)) return;
      }
      flush();
      return;
    }
    if (name_flags && names_noted) {
      // The needle and the texts to note in one pass over the range's names.
      std::vector<std::string_view> texts{*needle};
      const auto& noted = verdicts->noted_texts();
      texts.insert(texts.end(), noted.begin(), noted.end());
      if (MultiTermFinder::usable(texts)) {
        for_each_name_holding_any(volume.name_arena, volume.name_offsets, first, std::min(last, count), texts,
                                  [&](uint32_t owner, uint32_t found) {
                                    if (found > 1) verdicts->note_found(owner, found >> 1);
                                    if (!(found & 1) || (has_name_tests && !passes_name(name(owner)))) return true;
                                    return offer(owner);
                                  });
        flush();
        return;
      }
      verdicts->note_names(first, last);
    }
    // A needle never holds a 0 byte (run_query_on_volume returns before).
    for_each_name_holding(volume.name_arena, volume.name_offsets, first, std::min(last, count), *needle,
                          [&](uint32_t owner) { return has_name_tests && !passes_name(name(owner)) ? true : offer(owner); });
    flush();
  }
};

}  // namespace

// No lower-casing context reaches across a separator: a separator is neither
// cased nor case-ignorable, so lower-casing the components one by one (the name
// block holds them lower-cased) gives the text of lower-casing the joined path,
// without a lower-casing and an allocation per record.
void append_lower_record_path(const VolumeIndex& volume, Frn frn, std::string& out) {
  thread_local std::vector<uint32_t> chain;
  const bool whole = collect_path_chain(volume, frn, chain, volume.name_offsets.size());
  const PathStyle style = PathStyle::of_root(volume.root);
  const size_t start = out.size();
  append_lower_full(out, volume.root);
  auto join = [&](std::string_view component) {
    if (out.size() == start || out.back() != style.separator()) out.push_back(style.separator());
    out.append(component);
  };
  if (!whole) join(ORPHAN_COMPONENT);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) join(volume.lower_name(*it));
}

std::string lower_record_path(const VolumeIndex& volume, Frn frn) {
  std::string out;
  append_lower_record_path(volume, frn, out);
  return out;
}

std::optional<std::string_view> choose_needle(const ParsedQuery& query) {
  std::optional<std::string_view> needle;
  if (!query.terms.empty()) {
    for (const auto& term : query.terms) {
      if (!needle || term.size() >= needle->size()) needle = term;
    }
    return needle;
  }
  // Of equally long runs the first wins: the last run of a name pattern is
  // mostly its extension, which many more names share ("img_*.jpg").
  for (const auto& pattern : query.wildcards) {
    std::string_view rest = pattern;
    while (true) {
      size_t cut = rest.find_first_of("*?");
      std::string_view run = rest.substr(0, cut);
      if (run.size() >= 3 && (!needle || run.size() > needle->size())) needle = run;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return needle;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return Pattern(pattern).matches(text);
}

uint64_t entry_size_value(const VolumeIndex& volume, uint32_t index, bool use_alloc) {
  const IndexRecord& r = volume.records[index];
  if (r.is_dir) {
    const uint64_t* total = volume.dir_bytes.find(r.frn);
    return total ? *total : 0;
  }
  return use_alloc ? r.alloc_size : r.size;
}

namespace {

// Evaluates the records [first, last) on this thread into `out`; answers how
// many hits it appended (at most `max_hits`).
size_t evaluate_serial(const PreparedQuery& prepared, uint32_t first, uint32_t last, std::vector<uint32_t>& out,
                       size_t max_hits) {
  const size_t before = out.size();
  if (!prepared.needs_path) {
    prepared.evaluate_range(first, last, out, max_hits);
    return out.size() - before;
  }
  // The path test runs over a batch of candidates at a time, so that its map
  // lookups can be fetched ahead, and stops with the batch that fills the limit.
  std::vector<uint32_t> batch;
  std::vector<uint16_t> name_flags;
  std::vector<uint8_t> keep;
  size_t kept = 0;
  for (uint32_t from = first, to = first; from < last && kept < max_hits && !prepared.superseded(); from = to) {
    to = from + std::min(last - from, PATH_BATCH_RECORDS);
    batch.clear();
    name_flags.clear();
    prepared.evaluate_range(from, to, batch, SIZE_MAX, prepared.needle ? &name_flags : nullptr);
    keep.assign(batch.size(), 0);
    prepared.test_paths(batch, name_flags, 0, batch.size(), keep.data());
    // Each candidate written and counted only when kept, without a branch:
    // about half of them may pass, which no guess per candidate foresees.
    const size_t at = out.size();
    out.resize(at + batch.size());
    size_t added = 0;
    for (size_t j = 0; j < batch.size(); ++j) {
      out[at + added] = batch[j];
      added += keep[j];
    }
    added = std::min(added, max_hits - kept);
    out.resize(at + added);
    kept += added;
  }
  return kept;
}

// The parts one after the other (taken by value: they are freed on return).
template <class T>
std::vector<T> join_parts(std::vector<std::vector<T>> parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<T> joined;
  joined.reserve(total);
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Appends the parts to `out` in their order, at most `max_hits` entries.
void append_parts(const std::vector<std::vector<uint32_t>>& parts, std::vector<uint32_t>& out, size_t max_hits) {
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(out.size() + std::min(total, max_hits));
  for (const auto& part : parts) {
    const size_t take = std::min(max_hits, part.size());
    out.insert(out.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(take));
    max_hits -= take;
  }
}

// The folder table of `verdicts` (when it has one) settled by folder ranges
// claimed one at a time, once every name is noted; the ranges are whole words
// of 64 folders (and one range even without folders, for the root's field).
template <class InClaimed>
void settle_folders_parallel(const PathVerdicts& verdicts, unsigned workers, const InClaimed& in_claimed) {
  if (!verdicts.uses_folder_table()) return;
  const uint32_t folders = verdicts.folder_count();
  const size_t words = (size_t{folders} + 63) / 64;
  const size_t tasks = std::clamp<size_t>(words, 1, size_t{workers} * TASKS_PER_WORKER);
  auto bound = [&](size_t t) {
    return t == tasks ? folders : static_cast<uint32_t>(std::min<uint64_t>(folders, 64 * (uint64_t{words} * t / tasks)));
  };
  in_claimed(tasks, [](unsigned) {}, [&](size_t t) { verdicts.settle_folders(bound(t), bound(t + 1)); });
}

// The evaluation of a query whose every test is a record's flags byte and
// its folder's field (PreparedQuery::by_words), over [first, last) (`first` a
// multiple of 64) once the folder table is settled: each task decides the
// words of its own slice into a bit per record and counts its hits, then each
// writes its hits to its place in `out`. No slice reads or writes another's.
template <class InClaimed>
void evaluate_by_words(const PreparedQuery& prepared, uint32_t first, uint32_t last, std::vector<uint32_t>& out,
                       size_t max_hits, unsigned workers, const InClaimed& in_claimed) {
  const size_t words = (size_t{last - first} + 63) / 64;
  const size_t tasks = std::clamp<size_t>(words / 64, 1, size_t{workers} * TASKS_PER_WORKER);
  auto first_word = [&](size_t t) { return static_cast<size_t>(uint64_t{words} * t / tasks); };
  std::vector<uint64_t> kept(words);
  std::vector<size_t> starts(tasks + 1);  // each task's hits, then where they go
  in_claimed(tasks, [](unsigned) {}, [&](size_t t) {
    size_t hits = 0;
    for (size_t w = first_word(t); w < first_word(t + 1); ++w) {
      const uint32_t at = first + static_cast<uint32_t>(w * 64);
      kept[w] = prepared.verdicts->decide_word(at, prepared.record_word(at, last));
      hits += static_cast<size_t>(std::popcount(kept[w]));
    }
    starts[t + 1] = hits;
  });
  // A newer evaluation may have stopped the tasks: none of their words is
  // then to be trusted, and no place of `out` is left unwritten.
  if (prepared.superseded()) return;
  for (size_t t = 0; t < tasks; ++t) starts[t + 1] += starts[t];
  const size_t base = out.size();
  const size_t taken = std::min(starts[tasks], max_hits);
  out.resize(base + taken);
  in_claimed(tasks, [](unsigned) {}, [&](size_t t) {
    uint32_t* to = out.data() + base + starts[t];
    // The hits of the slice, all of them when they fit.
    const size_t fit = std::min(starts[t + 1], taken) - std::min(starts[t], taken);
    uint32_t* const end = to + fit;
    for (size_t w = first_word(t); w < first_word(t + 1) && to != end; ++w) {
      const uint32_t at = first + static_cast<uint32_t>(w * 64);
      uint64_t bits = kept[w];
      if (static_cast<size_t>(end - to) < static_cast<size_t>(std::popcount(bits))) {
        for (; to != end; bits &= bits - 1) *to++ = at + static_cast<uint32_t>(std::countr_zero(bits));
        break;
      }
      for (; bits != 0; bits &= bits - 1) *to++ = at + static_cast<uint32_t>(std::countr_zero(bits));
    }
  });
  if (prepared.superseded()) out.resize(base);
}

// The same over `workers` threads: contiguous record ranges, joined in order.
// The ranges are many more than the threads and claimed one at a time: the
// candidates of a needle cluster in record order (records are sorted by name,
// so "img_" or "readme" names lie side by side), and equal shares would leave
// one thread with nearly all of them.
void evaluate_parallel(const PreparedQuery& prepared, uint32_t first, uint32_t last, std::vector<uint32_t>& out,
                       size_t max_hits, unsigned workers) {
  const uint32_t span = last - first;
  auto split = [](size_t n, size_t parts, size_t k) { return static_cast<size_t>(uint64_t{n} * k / parts); };
  // job(0) .. job(workers - 1) on the process's evaluation threads and this one.
  auto in_parallel = [&](const auto& job) {
    WorkerPool::shared().run(workers, [&job](unsigned k) { job(k); });
  };
  // Runs before(k) on each thread k, then job(t) for tasks 0..tasks-1 as they
  // are claimed: a thread that the system holds back on a busy machine then
  // delays the evaluation by one task, not by a share.
  auto in_claimed = [&](size_t tasks, const auto& before, const auto& job) {
    std::atomic<size_t> next{0};
    in_parallel([&](unsigned k) {
      before(k);
      for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks && !prepared.superseded();) job(t);
    });
  };
  const size_t ranges = std::min<size_t>(span, size_t{workers} * TASKS_PER_WORKER);
  auto range_first = [&](size_t r) { return first + static_cast<uint32_t>(split(span, ranges, r)); };
  // The output of each range. When it holds hits (not candidates that a path
  // test has yet to decide), a range whose hits fill the limit alone makes
  // every later range needless.
  std::vector<std::vector<uint32_t>> parts(ranges);
  std::atomic<size_t> filling_range{ranges};
  auto in_claimed_ranges = [&](bool parts_are_hits, const auto& before, const auto& job) {
    in_claimed(ranges, before, [&](size_t r) {
      if (r > filling_range.load(std::memory_order_relaxed)) return;
      job(r);
      if (!parts_are_hits || parts[r].size() < max_hits) return;
      for (size_t seen = filling_range.load(std::memory_order_relaxed);
           r < seen && !filling_range.compare_exchange_weak(seen, r, std::memory_order_relaxed);) {
      }
    });
  };
  // Without a needle every live record is a candidate and the candidates spread
  // evenly over the ranges: each range is evaluated whole, path test included,
  // batch by batch, so that millions of candidates are never gathered first.
  const PathVerdicts* to_clear = prepared.states_to_clear ? &*prepared.verdicts : nullptr;
  auto clear_share = [&](unsigned k) {
    if (!to_clear) return;
    to_clear->clear_states(static_cast<uint32_t>(split(prepared.count, workers, k)),
                           static_cast<uint32_t>(split(prepared.count, workers, k + 1)));
  };
  if (prepared.needs_path && !prepared.needle) {
    // Every range reads the states of folders in others, and with names
    // noted the flags of their names.
    if (prepared.names_noted) {
      in_claimed_ranges(false, clear_share, [&](size_t r) {
        prepared.verdicts->note_names(range_first(r), range_first(r + 1));
      });
      settle_folders_parallel(*prepared.verdicts, workers, in_claimed);
      if (prepared.by_words && first % 64 == 0) {
        evaluate_by_words(prepared, first, last, out, max_hits, workers, in_claimed);
        return;
      }
    } else if (to_clear) {
      in_parallel(clear_share);
    }
    in_claimed_ranges(true, [](unsigned) {}, [&](size_t r) {
      evaluate_serial(prepared, range_first(r), range_first(r + 1), parts[r], max_hits);
    });
    append_parts(parts, out, max_hits);
    return;
  }
  // Phase 1, by record ranges: the scan and the filters on record and name. The
  // path test is left for phase 2 when there is one: a range can hold nearly
  // all the candidates of the needle, and their folders are what costs.
  const bool path_test = prepared.needs_path;
  const size_t phase1_limit = path_test ? SIZE_MAX : max_hits;
  std::vector<std::vector<uint16_t>> flag_parts(path_test ? ranges : 0);
  in_claimed_ranges(!path_test, clear_share /* phase 1 reads no state */, [&](size_t r) {
    prepared.evaluate_range(range_first(r), range_first(r + 1), parts[r], phase1_limit,
                            path_test ? &flag_parts[r] : nullptr);
  });
  if (!path_test) {
    append_parts(parts, out, max_hits);
    return;
  }
  if (prepared.names_noted) settle_folders_parallel(*prepared.verdicts, workers, in_claimed);
  // Phase 2, by shares of the candidates, order kept.
  std::vector<uint32_t> merged = join_parts(std::move(parts));
  const std::vector<uint16_t> name_flags = join_parts(std::move(flag_parts));
  std::vector<uint8_t> keep(merged.size());
  const size_t shares = std::clamp<size_t>(merged.size() / MIN_PATH_SHARE, 1, size_t{workers} * TASKS_PER_WORKER);
  in_claimed(shares, [](unsigned) {}, [&](size_t t) {
    prepared.test_paths(merged, name_flags, split(merged.size(), shares, t), split(merged.size(), shares, t + 1),
                        keep.data());
  });
  size_t kept = 0;
  for (size_t j = 0; j < merged.size(); ++j) {
    merged[kept] = merged[j];  // kept <= j; counted without a branch, as in evaluate_serial
    kept += keep[j];
  }
  merged.resize(kept);
  const size_t take = std::min(max_hits, merged.size());
  out.insert(out.end(), merged.begin(), merged.begin() + static_cast<ptrdiff_t>(take));
}

// Whether a name test of `query` holds "\".
bool name_tests_hold_backslash(const ParsedQuery& query) {
  auto holds = [](const std::string& text) { return text.find('\\') != std::string::npos; };
  auto any = [&](const std::vector<std::string>& texts) { return std::any_of(texts.begin(), texts.end(), holds); };
  return any(query.terms) || any(query.wildcards) || any(query.extensions) ||
         std::any_of(query.any_of.begin(), query.any_of.end(), any);
}

// The query with every "\" of its name tests written as the text form of a
// drive's names has it (DRIVE_NAME_BACKSLASH); the path tests keep theirs,
// which separate the names of a path.
ParsedQuery with_drive_backslashes(ParsedQuery query) {
  constexpr std::string_view backslash = DRIVE_NAME_BACKSLASH_UTF8;
  auto rewrite = [&](std::string& text) {
    for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + backslash.size()))
      text.replace(at, 1, backslash);
  };
  auto rewrite_all = [&](std::vector<std::string>& texts) { std::for_each(texts.begin(), texts.end(), rewrite); };
  rewrite_all(query.terms);
  rewrite_all(query.wildcards);
  rewrite_all(query.extensions);
  std::for_each(query.any_of.begin(), query.any_of.end(), rewrite_all);
  return query;
}

}  // namespace

void run_query_on_volume(const VolumeIndex& volume, const ParsedQuery& query, std::vector<uint32_t>& out,
                         const EvalOptions& options) {
  const unsigned max_workers = options.max_workers;
  const size_t max_hits = options.max_hits;
  if (max_hits == 0) return;
  // No name under a Windows root holds "\": its text form holds that
  // character as DRIVE_NAME_BACKSLASH, which a name test typed with "\" means.
  if (!PathStyle::of_root(volume.root).is_posix() && name_tests_hold_backslash(query)) {
    run_query_on_volume(volume, with_drive_backslashes(query), out, options);
    return;
  }
  // Names hold no 0 byte, so a needle with one (a query text may carry any
  // byte) occurs in no name; scanning for it could match across two names.
  if (const auto needle = choose_needle(query); needle && needle->find('\0') != std::string_view::npos) return;
  const uint32_t count = evaluated_count(volume);
  if (count == 0) return;
  // The processors this process may run on, not the machine's: a process pinned
  // to one gains nothing from workers but their switches.
  unsigned workers = max_workers != 0 ? std::min(max_workers, MAX_WORKERS)
                                      : std::min(std::max(1u, logical_processor_count()), MAX_WORKERS);
  if (workers > count) workers = count;
  const bool serial = (max_workers == 0 && count < PARALLEL_MIN_RECORDS) || workers < 2;
  // Straight to the workers (no serial pass first), they clear the path states.
  const bool every_record = max_hits == SIZE_MAX;
  PreparedQuery prepared(volume, query, !serial && every_record, every_record);
  prepared.options = &options;
  if (serial) {
    // With names noted, the two phases on this thread alone.
    if (prepared.names_noted) evaluate_parallel(prepared, 0, count, out, max_hits, 1);
    else evaluate_serial(prepared, 0, count, out, max_hits);
    return;
  }
  uint32_t first = 0;
  size_t wanted = max_hits;
  if (max_hits != SIZE_MAX) {
    // A limited evaluation (the quick search) mostly fills its limit from the
    // first records: serial passes over them cost less than starting threads.
    // After the first pass, a further serial pass is made while the hits so
    // far say the limit fills within as many records again.
    first = max_workers == 0 ? std::min(count, std::max(PARALLEL_MIN_RECORDS, count / 8)) : count / 4;
    wanted -= evaluate_serial(prepared, 0, first, out, wanted);
    while (wanted > 0 && first < count) {
      const size_t found = max_hits - wanted;
      if (found == 0) break;
      const uint64_t projected = uint64_t{wanted} * first / found;
      if (projected > first) break;
      const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(count, first + 2 * projected + 4096));
      wanted -= evaluate_serial(prepared, first, last, out, wanted);
      first = last;
    }
    if (wanted == 0 || first == count) return;
  }
  evaluate_parallel(prepared, first, count, out, wanted, workers);
}

}  // namespace vorlisk
