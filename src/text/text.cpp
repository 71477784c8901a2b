// Text utilities. Lower-casing runs over the input in maximal runs of valid
// UTF-8: a run of pure ASCII is folded byte by byte without ICU (most file names
// are ASCII), any other run goes to ICU's full lower-case mapping in the root
// locale as one piece, because the final-sigma rule looks at the letters on both
// sides of a sigma, ASCII letters included. Bytes that are not valid UTF-8 are
// copied as they are and split the runs.
#include "text/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstring>

namespace vorlisk {
namespace {

constexpr char ascii_lower_char(char c) {
  return (static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'A'} < 26u) ? static_cast<char>(c + 32) : c;
}

// Length of a well-formed UTF-8 sequence at the start of `s`, or 0 when the
// bytes there do not start one (overlong, surrogate, past U+10FFFF, truncated).
size_t sequence_length(const unsigned char* s, size_t avail) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    return (avail >= 2 && (s[1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (b0 < 0xF0) {
    if (avail < 3 || (s[2] & 0xC0) != 0x80) return 0;
    const unsigned char b1 = s[1];
    if (b0 == 0xE0) return (b1 >= 0xA0 && b1 <= 0xBF) ? 3 : 0;
    if (b0 == 0xED) return (b1 >= 0x80 && b1 <= 0x9F) ? 3 : 0;
    return ((b1 & 0xC0) == 0x80) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    const unsigned char b1 = s[1];
    if (b0 == 0xF0) return (b1 >= 0x90 && b1 <= 0xBF) ? 4 : 0;
    if (b0 == 0xF4) return (b1 >= 0x80 && b1 <= 0x8F) ? 4 : 0;
    return ((b1 & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

bool all_ascii(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

void write_ascii_lower(char* dst, std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  // Eight bytes at a time (an index build lower-cases every name): a byte
  // whose high bit is clear and whose value lies in 'A'..'Z' gains 0x20. The
  // additions cannot carry into the next byte, as the high bits are masked off.
  constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7FULL, HIGH_BITS = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const uint64_t low = w & LOW_BITS;
    const uint64_t from_a = low + 0x3F3F3F3F3F3F3F3FULL;  // high bit set where the byte is 'A' or above
    const uint64_t past_z = low + 0x2525252525252525ULL;  // high bit set where it is above 'Z'
    w |= (from_a & ~past_z & ~w & HIGH_BITS) >> 2;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = ascii_lower_char(text[i]);
}

void append_ascii_lower(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + text.size());
  write_ascii_lower(out.data() + start, text);
}

void append_icu_lower(std::string& out, std::string_view valid_run) {
  const size_t start = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid_run.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale; a null locale would pick up the process default,
  // and a Turkish default would change what "I" lower-cases to.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(valid_run.data(), static_cast<int32_t>(valid_run.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(start);
    out.append(valid_run);
  }
}

// ICU measures texts in int32_t; a run beyond that (never a file name) is cut
// at character boundaries, the only place where the final-sigma context is lost.
constexpr size_t ICU_MAX_RUN = size_t{1} << 30;

void append_valid_run(std::string& out, std::string_view run) {
  if (all_ascii(run.data(), run.size())) {
    append_ascii_lower(out, run);
    return;
  }
  while (run.size() > ICU_MAX_RUN) {
    size_t cut = ICU_MAX_RUN;
    while ((static_cast<unsigned char>(run[cut]) & 0xC0) == 0x80) --cut;
    append_icu_lower(out, run.substr(0, cut));
    run.remove_prefix(cut);
  }
  append_icu_lower(out, run);
}

// The UTF-8 forms of the White_Space characters outside ASCII.
constexpr std::string_view WIDE_WHITE_SPACE[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the White_Space character that `text` starts (or ends) with, or 0.
size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  for (std::string_view ws : WIDE_WHITE_SPACE) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Every multi-byte form above begins with a lead byte, which cannot be the
// tail of another character, so a matching suffix is a whole character.
size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  for (std::string_view ws : WIDE_WHITE_SPACE) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<char32_t> single_code_point(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  if (sequence_length(s, utf8.size()) != utf8.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<char32_t>(s[i]); };
  switch (utf8.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string utf8_of(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = sequence_length(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  append_lower_full(out, utf8);
  return out;
}

bool write_lower_if_ascii(char* out, std::string_view text) {
  if (!all_ascii(text.data(), text.size())) return false;
  write_ascii_lower(out, text);
  return true;
}

void append_lower_full(std::string& out, std::string_view utf8) {
  if (all_ascii(utf8.data(), utf8.size())) {
    append_ascii_lower(out, utf8);
    return;
  }
  while (!utf8.empty()) {
    const size_t valid = valid_utf8_prefix(utf8);
    if (valid > 0) {
      append_valid_run(out, utf8.substr(0, valid));
      utf8.remove_prefix(valid);
      continue;
    }
    out.push_back(utf8.front());
    utf8.remove_prefix(1);
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_typed_path(std::string_view typed) {
  while (size_t n = leading_white_space(typed)) typed.remove_prefix(n);
  if (!typed.empty() && typed.front() == '/') {
    while (typed.size() > 1 && typed.back() == '/') typed.remove_suffix(1);
    return typed;
  }
  while (size_t n = trailing_white_space(typed)) typed.remove_suffix(n);
  while (!typed.empty() && (typed.back() == '/' || typed.back() == '\\')) typed.remove_suffix(1);
  return typed;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const uint32_t unit = utf16[i];
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
               utf16[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u));
      ++i;
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

std::string utf16le_bytes_to_utf8(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return utf16_to_utf8(units);
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view raw) {
  size_t good = valid_utf8_prefix(raw);
  if (good == raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  while (!raw.empty()) {
    good = valid_utf8_prefix(raw);
    out.append(raw.substr(0, good));
    raw.remove_prefix(good);
    if (raw.empty()) break;
    // One replacement character for each byte that starts no valid character.
    out.append("\xEF\xBF\xBD");
    raw.remove_prefix(1);
  }
  return out;
}

namespace {

// Whether the valid sequence of `len` bytes at `s` encodes U+F780..U+F7FF
// (EF 9E 80 .. EF 9F BF), the code points of escaped bytes.
bool is_escape_sequence(const unsigned char* s, size_t len) {
  return len == 3 && s[0] == 0xEF && (s[1] == 0x9E || s[1] == 0x9F);
}

}  // namespace

void append_from_system_bytes(std::string& out, std::string_view bytes) {
  if (valid_utf8_prefix(bytes) == bytes.size() && bytes.find('\xEF') == std::string_view::npos) {
    out.append(bytes);
    return;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = sequence_length(s + i, n - i);
    if (len != 0 && !is_escape_sequence(s + i, len)) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // A byte that starts no valid sequence is escaped alone; a sequence that
    // reads as an escape has each of its bytes escaped.
    const size_t count = len == 0 ? 1 : len;
    for (size_t k = 0; k < count; ++k) append_utf8(out, ESCAPED_BYTE_BASE + s[i + k]);
    i += count;
  }
}

std::string to_system_bytes(std::string_view text) {
  if (text.find('\xEF') == std::string_view::npos) return std::string(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (i + 2 < n && is_escape_sequence(s + i, 3) && (s[i + 2] & 0xC0) == 0x80) {
      // (EF 9E xx) is U+F780 + (xx & 3F), (EF 9F xx) U+F7C0 + (xx & 3F).
      out.push_back(static_cast<char>((s[i + 1] == 0x9E ? 0x80 : 0xC0) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      out.push_back(static_cast<char>(s[i]));
      ++i;
    }
  }
  return out;
}

std::string drive_name_text(std::string_view utf16le) {
  const std::string utf8 = utf16le_bytes_to_utf8(utf16le);
  if (utf8.find_first_of("\\\xEF") == std::string::npos) return utf8;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    if (s[i] == '\\') {
      append_utf8(out, DRIVE_NAME_BACKSLASH);
      ++i;
      continue;
    }
    // The decoder wrote well-formed UTF-8: every sequence has its length.
    const size_t len = std::max<size_t>(sequence_length(s + i, n - i), 1);
    const std::string_view sequence(utf8.data() + i, len);
    if (is_escape_sequence(s + i, len) || sequence == DRIVE_NAME_BACKSLASH_UTF8) {
      for (size_t k = 0; k < len; ++k) append_utf8(out, ESCAPED_BYTE_BASE + s[i + k]);
    } else {
      out.append(sequence);
    }
    i += len;
  }
  return out;
}

std::string drive_name_with_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t next = std::min(text.find(DRIVE_NAME_BACKSLASH_UTF8, at), text.size());
    out.append(text.substr(at, next - at));
    if (next == text.size()) break;
    out.push_back('\\');
    at = next + DRIVE_NAME_BACKSLASH_UTF8.size();
  }
  return out;
}

std::string drive_name_system_bytes(std::string_view text) {
  // An escaped byte's code point is never DRIVE_NAME_BACKSLASH, so the two
  // steps cannot mistake one for the other.
  return to_system_bytes(drive_name_with_backslashes(text));
}

bool is_char_boundary(std::string_view utf8, size_t offset) {
  if (offset >= utf8.size()) return offset == utf8.size();
  return (static_cast<unsigned char>(utf8[offset]) & 0xC0) != 0x80;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  append_ascii_lower(out, text);
  return out;
}

}  // namespace vorlisk
