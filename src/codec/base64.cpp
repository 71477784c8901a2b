/*
 * Converts between bytes and base64 text, three bytes to four symbols of 6 bits each. Decoding
 * first validates the symbols, then the length and padding, and only then builds output, so its
 * loop can take every symbol as valid. The bits left over after the last whole byte are checked at
 * the end, which leaves one accepted text for each byte string.
 */
#include "codec/base64.h"

#include <cstdint>

namespace vorlisk {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_symbol(unsigned char c, size_t offset) {
  return make_error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out.push_back(ALPHABET[v >> 18]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes remain, and the missing ones count as zero bits: "M" (0x4D) gives the values
  // 19 and 16, so "TQ==".
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[v >> 18]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Symbols before the padding; "=" may only follow them, to the end.
  size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An "=" ahead of the last symbol is refused here, since it has no symbol value.
    if (i < symbols ? symbol_value(c) < 0 : c != '=') return invalid_symbol(c, i);
  }
  // A lone extra symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return make_error("Invalid input length: " + std::to_string(symbols));
  const size_t padding = text.size() - symbols;
  if (text.size() % 4 != 0 || padding > 2 || (symbols % 4 == 0 && padding != 0)) return make_error("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Bytes already written out drift off the top of the unsigned accumulator; only its low `bits`
    // bits still matter.
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // With "TR==" 12 bits come in and 8 go out; the 4 left are 0001, not zero, so "R" is refused
  // where "Q" passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const size_t last = symbols - 1;
    return make_error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                      std::to_string(last) + ".");
  }
  return out;
}

}  // namespace vorlisk
