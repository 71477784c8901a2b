// The window test in one pass per 32 (or 16) bytes: each position is compared
// with the needle's first byte (folded); where it agrees, the position n - 1
// further is compared with the last byte (the 8-bit match) and, for the UTF-16LE
// match, the next byte with 0 and the position 2n - 2 further with the last
// byte. Only positions that pass are verified byte by byte. AVX2 is chosen at
// run time where the processor has it, SSE2 otherwise, a scalar loop elsewhere.
// A needle that holds a 0 byte takes the literal route, views and all.
#include "content/raw_scan.h"

#include <cstring>

#include "content/file_hash.h"
#include "platform/file_access.h"
#include "platform/file_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VORLISK_RAW_X86 1
#endif

namespace vorlisk {
namespace {

// Built at compile time. Bytes from 128 up map to themselves, so folding leaves UTF-8 sequences
// and Latin-1 letters as they are.
struct FoldTable {
  uint8_t map[256];
  constexpr FoldTable() : map() {
    for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
};
constexpr FoldTable FOLD;

// Only window bytes pass through here. The needle is compared as given, so with Fold set it must
// already be lower-case, or its capitals never match.
template <bool Fold>
inline uint8_t folded(uint8_t b) {
  return Fold ? FOLD.map[b] : b;
}

// The two patterns at one position, bounds checked.
template <bool Fold>
bool match_at(const uint8_t* w, size_t size, const uint8_t* needle, size_t n, size_t p) {
  if (p + n <= size) {
    size_t j = 0;
    while (j < n && folded<Fold>(w[p + j]) == needle[j]) ++j;
    if (j == n) return true;
  }
  // The wide form needs 2n bytes, since the last character's 0 byte counts too. With n = 3 and
  // size = 10, position 5 can still match as 8-bit text (5 + 3 <= 10) but not as UTF-16LE (5 + 6 >
  // 10).
  if (p + 2 * n <= size) {
    size_t j = 0;
    while (j < n && w[p + 2 * j + 1] == 0 && folded<Fold>(w[p + 2 * j]) == needle[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

// Needs n >= 1. The loop bound is that of the shorter 8-bit form, so it also reaches every
// position where the wide form fits; match_at checks each form's own bound.
template <bool Fold>
bool scan_scalar(const uint8_t* w, size_t size, const uint8_t* needle, size_t n, size_t from) {
  const uint8_t first = needle[0];
  for (size_t p = from; p + n <= size; ++p) {
    if (folded<Fold>(w[p]) == first && match_at<Fold>(w, size, needle, n, p)) return true;
  }
  return false;
}

#ifdef VORLISK_RAW_X86

template <bool Fold>
__attribute__((target("avx2"))) inline __m256i fold32(__m256i b) {
  if (!Fold) return b;
  // 'A'..'Z' land on -128..-103 as signed bytes after adding 128 - 'A'.
  __m256i shifted = _mm256_add_epi8(b, _mm256_set1_epi8(static_cast<char>(128 - 'A')));
  // The signed comparison is with -102: 'Z' (90 + 63 = 153, which is -103) lies below it, '['
  // (154, which is -102) does not.
  __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 26)), shifted);
  // Capitals have bit 0x20 clear, so setting it equals adding 32: 0x41 becomes 0x61.
  return _mm256_or_si256(b, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}

template <bool Fold>
__attribute__((target("avx2"))) bool scan_avx2(const uint8_t* w, size_t size, const uint8_t* needle, size_t n) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(needle[0]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(needle[n - 1]));
  const __m256i zero = _mm256_setzero_si256();
  const size_t reach = 2 * n - 2 + 32;  // farthest byte a block loads, plus one
  size_t i = 0;
  for (; i + reach <= size; i += 32) {
    __m256i a = fold32<Fold>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    __m256i lead = _mm256_cmpeq_epi8(a, first);
    // Most blocks of ordinary data may lack the first byte altogether; leaving here saves the
    // three further loads.
    if (_mm256_testz_si256(lead, lead)) continue;
    __m256i b = fold32<Fold>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + n - 1)));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 1));
    __m256i d = fold32<Fold>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 2 * n - 2)));
    // This is only a filter: the middle characters and the 0 after the last one are left to
    // match_at.
    __m256i wide = _mm256_and_si256(_mm256_cmpeq_epi8(c, zero), _mm256_cmpeq_epi8(d, last));
    __m256i both = _mm256_and_si256(lead, _mm256_or_si256(_mm256_cmpeq_epi8(b, last), wide));
    auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(both));
    // Bit k stands for position i + k, and clearing the lowest set bit moves to the next
    // candidate: 0b10100 gives i + 2, then i + 4.
    while (bits != 0) {
      size_t p = i + static_cast<size_t>(__builtin_ctz(bits));
      if (match_at<Fold>(w, size, needle, n, p)) return true;
      bits &= bits - 1;
    }
  }
  // The blocks have tested every start below i, so the scalar loop takes over exactly there. A
  // window too short for one block is scanned by it entirely.
  return scan_scalar<Fold>(w, size, needle, n, i);
}

template <bool Fold>
inline __m128i fold16(__m128i b) {
  if (!Fold) return b;
  __m128i shifted = _mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(128 - 'A')));
  __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 26)), shifted);
  return _mm_or_si128(b, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// SSE2 belongs to the x86-64 baseline, so this needs no target attribute and no check at run time.
template <bool Fold>
bool scan_sse2(const uint8_t* w, size_t size, const uint8_t* needle, size_t n) {
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0]));
  const __m128i last = _mm_set1_epi8(static_cast<char>(needle[n - 1]));
  const __m128i zero = _mm_setzero_si128();
  const size_t reach = 2 * n - 2 + 16;
  size_t i = 0;
  for (; i + reach <= size; i += 16) {
    __m128i a = fold16<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    __m128i lead = _mm_cmpeq_epi8(a, first);
    if (_mm_movemask_epi8(lead) == 0) continue;
    __m128i b = fold16<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + n - 1)));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 1));
    __m128i d = fold16<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 2 * n - 2)));
    __m128i wide = _mm_and_si128(_mm_cmpeq_epi8(c, zero), _mm_cmpeq_epi8(d, last));
    __m128i both = _mm_and_si128(lead, _mm_or_si128(_mm_cmpeq_epi8(b, last), wide));
    auto bits = static_cast<uint32_t>(_mm_movemask_epi8(both));
    while (bits != 0) {
      size_t p = i + static_cast<size_t>(__builtin_ctz(bits));
      if (match_at<Fold>(w, size, needle, n, p)) return true;
      bits &= bits - 1;
    }
  }
  return scan_scalar<Fold>(w, size, needle, n, i);
}

// The processor is asked once; initialising a local static is thread-safe, so workers may race to
// the first call. scan_avx2 must stay behind this test, as its instructions fault on a processor
// without AVX2.
bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

#endif

// Needs a needle of at least one byte, because the vector scans read needle[0] and needle[n - 1].
template <bool Fold>
bool scan_direct(const uint8_t* w, size_t size, const uint8_t* needle, size_t n) {
#ifdef VORLISK_RAW_X86
  return have_avx2() ? scan_avx2<Fold>(w, size, needle, n) : scan_sse2<Fold>(w, size, needle, n);
#else
  return scan_scalar<Fold>(w, size, needle, n, 0);
#endif
}

// An empty needle is found in any text, even an empty one.
bool contains(std::string_view text, std::string_view needle) {
  return text.size() >= needle.size() && text.find(needle) != std::string_view::npos;
}

}  // namespace

// direct_ is computed from the member, as the parameter has been moved from by then; this relies
// on needle_ being declared first.
RawNeedle::RawNeedle(std::string needle, bool fold_ascii)
    : needle_(std::move(needle)),
      fold_(fold_ascii),
      direct_(!needle_.empty() && needle_.find('\0') == std::string::npos) {}

// An empty needle also takes the literal route, which keeps it away from the scans that read its
// first and last byte.
bool RawNeedle::window_matches(std::string_view window) const {
  if (!direct_) return raw_window_matches_reference(window, needle_, fold_);
  const auto* w = reinterpret_cast<const uint8_t*>(window.data());
  const auto* n = reinterpret_cast<const uint8_t*>(needle_.data());
  return fold_ ? scan_direct<true>(w, window.size(), n, needle_.size())
               : scan_direct<false>(w, window.size(), n, needle_.size());
}

bool raw_window_matches_reference(std::string_view window, std::string_view needle, bool fold_ascii) {
  std::string copy(window);
  if (fold_ascii) {
    for (char& c : copy) c = static_cast<char>(FOLD.map[static_cast<uint8_t>(c)]);
  }
  if (contains(copy, needle)) return true;
  std::string view;
  view.reserve(copy.size() / 2 + 1);
  for (size_t alignment = 0; alignment < 2; ++alignment) {
    view.clear();
    // A pair that is no such character leaves a 0 instead of vanishing, so its neighbours never
    // join into a false match. The bytes 'a' 0 'b' 0 give "ab" at alignment 0 and a single 0 at
    // alignment 1.
    for (size_t k = alignment; k + 1 < copy.size(); k += 2) view.push_back(copy[k + 1] == '\0' ? copy[k] : '\0');
    if (contains(view, needle)) return true;
  }
  return false;
}

// Needle and file access are held by reference and must outlive the scanner. carry_room_ must be
// initialised before buffer_, whose size depends on it.
RawFileScanner::RawFileScanner(const RawNeedle& needle, const FileAccess& files)
    : needle_(needle),
      files_(files),
      carry_room_(round_up_to_page(needle.carry_bytes())),
      buffer_(make_aligned_buffer(carry_room_ + READ_CHUNK_BYTES)) {}

// Each call overwrites the shared buffer, so one scanner serves one thread at a time.
bool RawFileScanner::matches(const std::string& path) {
  IoError error;
  auto file = files_.open_file(path, error);
  if (!file) return false;
  const size_t keep = needle_.carry_bytes();
  char* const read_to = buffer_.get() + carry_room_;
  size_t carry = 0;
  for (;;) {
    long got = file->read(read_to, READ_CHUNK_BYTES, error);
    // End of file and a failed read both end the scan here, so an empty file matches nothing, not
    // even an empty needle.
    if (got <= 0) return false;
    const char* window = read_to - carry;
    const size_t window_bytes = carry + static_cast<size_t>(got);
    if (needle_.window_matches(std::string_view(window, window_bytes))) return true;
    // After short reads the window may hold less than the full carry. For a 5-byte needle (keep =
    // 12), a read of 7 bytes keeps 7, and a further 3 make a window of 10, all kept.
    const size_t kept = std::min(window_bytes, keep);
    // The tail must end right before read_to, so that the next chunk continues it without a gap
    // and a match across two reads is seen whole. Source and target overlap when fewer bytes were
    // read than are kept, hence memmove.
    std::memmove(read_to - kept, window + window_bytes - kept, kept);
    carry = kept;
  }
}

// Allocates a whole buffer for each call; a loop over many files should keep one RawFileScanner
// instead.
bool raw_file_matches(const FileAccess& files, const std::string& path, const RawNeedle& needle) {
  RawFileScanner scanner(needle, files);
  return scanner.matches(path);
}

}  // namespace vorlisk
