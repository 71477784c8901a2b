// Text utilities shared by every area: the one full Unicode lower-casing that all
// lower-cased forms of the system use (so they agree byte for byte), Unicode
// White_Space trimming, UTF-16 to UTF-8 and UTF-8 validation, ASCII-only case
// folding for path comparisons, and the lossless text form of the system's name
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlisk {

// Full Unicode lower-case mapping (root locale, never the process locale):
// multi-character results, final sigma at the end of a word. Bytes that are not
// valid UTF-8 are copied unchanged.
std::string to_lower_full(std::string_view utf8);
// Appends the lower-cased form of `utf8` to `out` (no allocation when ASCII).
void append_lower_full(std::string& out, std::string_view utf8);

// `text` without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// A path as the user typed it, without what the typing added: white space in
// front (no absolute path starts with it); then for a POSIX path ("/...")
// trailing "/" only, since its names may end in blanks or "\" ("/" alone
// stays); for any other path trailing white space and every trailing "\" and "/".
std::string_view trim_typed_path(std::string_view typed);

// UTF-16 (native order code units) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);
// The same from little-endian UTF-16 bytes (an odd trailing byte is dropped).
std::string utf16le_bytes_to_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 with each byte that starts no valid character replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);
// Whether `offset` falls on a character boundary of `utf8` (not on a continuation byte).
bool is_char_boundary(std::string_view utf8, size_t offset);

// The UTF-8 form of one Unicode scalar value (`cp` at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
std::string utf8_of(char32_t cp);
// The scalar value when `utf8` is exactly one well-formed UTF-8 sequence.
std::optional<char32_t> single_code_point(std::string_view utf8);

// Names on this machine's file systems are bytes, not necessarily UTF-8. Their
// text form (the form every index, reply and argument carries) is lossless:
// valid UTF-8 stays as it is, and each byte b (0x80..0xFF) that is not part of
// a valid UTF-8 sequence becomes the code point U+F700+b (U+F780..U+F7FF, in the
// Private Use Area). So that the form is a bijection, a valid sequence of a code
// point in U+F780..U+F7FF that a real name holds is itself escaped byte by byte
// the same way. NUL never occurs in a name and is copied like any ASCII byte.
inline constexpr char32_t ESCAPED_BYTE_BASE = 0xF700;
// Appends the text form of the system bytes `bytes` to `out`.
void append_from_system_bytes(std::string& out, std::string_view bytes);
inline std::string from_system_bytes(std::string_view bytes) {
  std::string out;
  append_from_system_bytes(out, bytes);
  return out;
}
// The system bytes of a text form: every U+F780..U+F7FF becomes its one byte,
// everything else is copied. The platform layer applies it to every path it
// hands to the system, so its callers pass text forms and stay unaware.
std::string to_system_bytes(std::string_view text);

// A name on an NTFS volume may hold "\" (Linux drivers write such names),
// which a drive path ("Z:\Docs\a.txt") would take for a separator. The text
// form of a drive's name holds U+F75C (U+F700 + the byte "\") in its place,
// so the name stays one component of every path the system builds. So that
// this form is a bijection too, a code point that a real name holds and that
// the form reserves (U+F75C, U+F780..U+F7FF) is escaped byte by byte as above.
inline constexpr char32_t DRIVE_NAME_BACKSLASH = ESCAPED_BYTE_BASE + '\\';
inline constexpr std::string_view DRIVE_NAME_BACKSLASH_UTF8 = "\xEF\x9D\x9C";
// The text form of a name of an NTFS volume, given as little-endian UTF-16
// bytes (an unpaired surrogate becomes U+FFFD).
std::string drive_name_text(std::string_view utf16le);
// `text` with every DRIVE_NAME_BACKSLASH back to "\" (escaped bytes stay).
std::string drive_name_with_backslashes(std::string_view text);
// The bytes that a mounted drive's file system has for the text form of one
// of its names: U+F75C back to "\", every escaped byte back to its byte.
std::string drive_name_system_bytes(std::string_view text);

// Byte equality folding only the ASCII letters A-Z onto a-z.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
// Lower-cases the ASCII letters only.
std::string ascii_lower(std::string_view text);
// Writes the full lower case of `text` to `out` (room for text.size() bytes)
// when every byte of it is ASCII, whose lower case is as long; false, with
// nothing written, for any other text (append_lower_full takes it).
bool write_lower_if_ascii(char* out, std::string_view text);

}  // namespace vorlisk
