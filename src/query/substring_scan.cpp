// The vector filter compares every position of a block with the needle's first
// byte and the position n - 1 further on with its last byte; a position where
// both agree is checked with memcmp. AVX2 is chosen at run time where the
// processor has it, SSE2 (always present on x86-64) otherwise, and a plain
// memchr/memcmp loop elsewhere. A one-byte needle is memchr.
#include "query/substring_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORLISK_X86 1
#endif

namespace vorlisk {

namespace {

inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The middle of a short needle compares faster inline than through a call: up
// to 8 bytes one by one, up to 16 as two words that may overlap.
inline bool middle_equal(const char* at, const char* needle, size_t n) {
  if (n <= 2) return true;
  if (n - 2 <= 8) {
    for (size_t k = 1; k + 1 < n; ++k) {
      if (at[k] != needle[k]) return false;
    }
    return true;
  }
  if (n - 2 <= 16) {
    return load_word(at + 1) == load_word(needle + 1) && load_word(at + n - 9) == load_word(needle + n - 9);
  }
  return std::memcmp(at + 1, needle + 1, n - 2) == 0;
}

size_t find_scalar(const char* hay, size_t size, const char* needle, size_t n, size_t from) {
  const char first = needle[0];
  size_t pos = from;
  while (pos + n <= size) {
    const void* hit = std::memchr(hay + pos, first, size - n + 1 - pos);
    if (!hit) return std::string_view::npos;
    pos = static_cast<const char*>(hit) - hay;
    if (std::memcmp(hay + pos + 1, needle + 1, n - 1) == 0) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

#ifdef VORLISK_X86

__attribute__((target("avx2")))
size_t find_avx2(const char* hay, size_t size, const char* needle, size_t n, size_t from) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  size_t pos = from;
  // Both loads of a block stay inside the haystack.
  while (pos + n - 1 + 32 <= size) {
    const __m256i block_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos));
    const __m256i block_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos + n - 1));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, block_first), _mm256_cmpeq_epi8(last, block_last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (middle_equal(hay + pos + bit, needle, n)) return pos + bit;
      mask &= mask - 1;
    }
    pos += 32;
  }
  return find_scalar(hay, size, needle, n, pos);
}

size_t find_sse2(const char* hay, size_t size, const char* needle, size_t n, size_t from) {
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  size_t pos = from;
  while (pos + n - 1 + 16 <= size) {
    const __m128i block_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + pos));
    const __m128i block_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + pos + n - 1));
    uint32_t mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, block_first), _mm_cmpeq_epi8(last, block_last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (middle_equal(hay + pos + bit, needle, n)) return pos + bit;
      mask &= mask - 1;
    }
    pos += 16;
  }
  return find_scalar(hay, size, needle, n, pos);
}

// Positions begin..end-n of the window, 32 at a time; a block may read up to
// 31 + n - 1 bytes past the window, which must lie inside the `size` readable.
__attribute__((target("avx2")))
bool occurs_avx2(const char* block, size_t size, size_t begin, size_t end, const char* needle, size_t n) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  const size_t stop = end - n + 1;  // one past the last start position
  size_t pos = begin;
  for (; pos < stop && pos + n - 1 + 32 <= size; pos += 32) {
    const __m256i block_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + pos));
    const __m256i block_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + pos + n - 1));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, block_first), _mm256_cmpeq_epi8(last, block_last))));
    if (stop - pos < 32) mask &= (1u << (stop - pos)) - 1;
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (middle_equal(block + pos + bit, needle, n)) return true;
      mask &= mask - 1;
    }
  }
  return pos < stop && find_scalar(block, end, needle, n, pos) != std::string_view::npos;
}

using FindFn = size_t (*)(const char*, size_t, const char*, size_t, size_t);

bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

FindFn choose_find() { return have_avx2() ? find_avx2 : find_sse2; }

#endif

}  // namespace

size_t find_substring(std::string_view haystack, std::string_view needle, size_t from) {
  const size_t size = haystack.size();
  const size_t n = needle.size();
  if (from > size) return std::string_view::npos;
  if (n == 0) return from;
  if (n > size - from) return std::string_view::npos;
  if (n == 1) {
    const void* hit = std::memchr(haystack.data() + from, needle[0], size - from);
    return hit ? static_cast<const char*>(hit) - haystack.data() : std::string_view::npos;
  }
#ifdef VORLISK_X86
  static const FindFn find = choose_find();
  return find(haystack.data(), size, needle.data(), n, from);
#else
  return find_scalar(haystack.data(), size, needle.data(), n, from);
#endif
}

bool occurs_within(std::string_view block, size_t begin, size_t end, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (end - begin < n) return false;
#ifdef VORLISK_X86
  static const bool avx2 = have_avx2();
  if (avx2 && n >= 2) return occurs_avx2(block.data(), block.size(), begin, end, needle.data(), n);
#endif
  return find_substring(block.substr(0, end), needle, begin) != std::string_view::npos;
}

MultiTermFinder::MultiTermFinder(std::vector<std::string_view> terms) : terms_(std::move(terms)) {
  next_.assign(terms_.size(), NOT_SEARCHED);
  for (std::string_view term : terms_) longest_ = std::max(longest_, term.size());
}

bool MultiTermFinder::usable(const std::vector<std::string_view>& terms) {
  return !terms.empty() && terms.size() <= MAX_TERMS &&
         std::none_of(terms.begin(), terms.end(), [](std::string_view t) { return t.empty(); });
}

#ifdef VORLISK_X86
namespace {

// The AVX2 pass: 32 positions a block, every text's first and last byte
// compared, a candidate position verified for each text whose bytes agreed.
// Blocks whose loads would pass the end are left to the caller (npos with
// `stopped` at the first position not looked at). The number of texts is a
// constant of each instance, so that the compares stay in registers.
template <size_t COUNT>
__attribute__((target("avx2")))
size_t find_any_avx2(const char* hay, size_t size, const std::string_view* terms, size_t longest, size_t from,
                     uint32_t& found, size_t& stopped) {
  __m256i firsts[COUNT], lasts[COUNT];
  size_t last_at[COUNT];
  for (size_t k = 0; k < COUNT; ++k) {
    firsts[k] = _mm256_set1_epi8(terms[k].front());
    lasts[k] = _mm256_set1_epi8(terms[k].back());
    last_at[k] = terms[k].size() - 1;
  }
  size_t pos = from;
  for (; pos + longest - 1 + 32 <= size; pos += 32) {
    const __m256i block_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos));
    __m256i agree[COUNT];
    __m256i any_agree = _mm256_setzero_si256();
    for (size_t k = 0; k < COUNT; ++k) {
      const __m256i block_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos + last_at[k]));
      agree[k] = _mm256_and_si256(_mm256_cmpeq_epi8(firsts[k], block_first), _mm256_cmpeq_epi8(lasts[k], block_last));
      any_agree = _mm256_or_si256(any_agree, agree[k]);
    }
    // Most blocks hold no candidate position: one test for all the texts.
    if (_mm256_testz_si256(any_agree, any_agree)) continue;
    uint32_t masks[COUNT];
    for (size_t k = 0; k < COUNT; ++k) masks[k] = static_cast<uint32_t>(_mm256_movemask_epi8(agree[k]));
    for (uint32_t any = static_cast<uint32_t>(_mm256_movemask_epi8(any_agree)); any != 0; any &= any - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(any));
      uint32_t at_bit = 0;
      for (size_t k = 0; k < COUNT; ++k) {
        if ((masks[k] >> bit & 1) && middle_equal(hay + pos + bit, terms[k].data(), terms[k].size())) {
          at_bit |= 1u << k;
        }
      }
      if (at_bit != 0) {
        found = at_bit;
        return pos + bit;
      }
    }
  }
  stopped = pos;
  return std::string_view::npos;
}

using FindAnyFn = size_t (*)(const char*, size_t, const std::string_view*, size_t, size_t, uint32_t&, size_t&);

template <size_t... COUNTS>
constexpr std::array<FindAnyFn, sizeof...(COUNTS)> find_any_table(std::index_sequence<COUNTS...>) {
  return {&find_any_avx2<COUNTS + 1>...};
}
constexpr auto FIND_ANY = find_any_table(std::make_index_sequence<MultiTermFinder::MAX_TERMS>());

}  // namespace
#endif

size_t MultiTermFinder::find(std::string_view haystack, size_t from, uint32_t& found) {
  const size_t size = haystack.size();
  found = 0;
  if (from >= size || terms_.empty()) return std::string_view::npos;
#ifdef VORLISK_X86
  static const bool avx2 = have_avx2();
  if (avx2) {
    size_t stopped = from;
    const size_t at = FIND_ANY[terms_.size() - 1](haystack.data(), size, terms_.data(), longest_, from, found, stopped);
    if (at != std::string_view::npos) return at;
    // The last few dozen bytes, position by position.
    for (size_t pos = stopped; pos < size; ++pos) {
      for (size_t k = 0; k < terms_.size(); ++k) {
        const std::string_view term = terms_[k];
        if (pos + term.size() <= size && std::memcmp(haystack.data() + pos, term.data(), term.size()) == 0) {
          found |= 1u << k;
        }
      }
      if (found != 0) return pos;
    }
    return std::string_view::npos;
  }
#endif
  // Each text's next place, searched again only once passed.
  size_t best = std::string_view::npos;
  for (size_t k = 0; k < terms_.size(); ++k) {
    if (next_[k] == NOT_SEARCHED || (next_[k] != std::string_view::npos && next_[k] < from))
      next_[k] = find_substring(haystack, terms_[k], from);
    best = std::min(best, next_[k]);
  }
  if (best == std::string_view::npos) return best;
  for (size_t k = 0; k < terms_.size(); ++k) {
    if (next_[k] == best) found |= 1u << k;
  }
  return best;
}

}  // namespace vorlisk
