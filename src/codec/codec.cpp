/*
 * Reads the fixed-width encoding from a byte view through a cursor that does not pass the end.
 * Every read goes through need() or a check of its own against the bytes left, and the first
 * failure is stored as a text that makes all later reads return zero or empty values. Callers must
 * therefore check ok() before they trust a zero.
 */
#include "codec/codec.h"

#include "text/text.h"
#include "common/little_endian.h"

namespace vorlisk {

bool Decoder::need(size_t n) {
  if (!ok()) return false;
  // Subtracting cannot wrap because pos_ stays within the data, whereas pos_ + n could overflow
  // for a huge n.
  if (data_.size() - pos_ < n) {
    fail("unexpected end of data at byte " + std::to_string(pos_));
    return false;
  }
  return true;
}

uint64_t Decoder::get(int width) {
  if (!need(static_cast<size_t>(width))) return 0;
  uint64_t v = load_le_bytes(data_.data() + pos_, static_cast<size_t>(width));
  pos_ += static_cast<size_t>(width);
  return v;
}

uint8_t Decoder::u8() { return static_cast<uint8_t>(get(1)); }

bool Decoder::boolean() {
  size_t at = pos_;
  uint8_t b = u8();
  if (ok() && b > 1) fail("invalid bool byte " + std::to_string(b) + " at byte " + std::to_string(at));
  return b == 1;
}

// The view points into the input, so it is valid only as long as those bytes are.
std::string_view Decoder::bytes(size_t n) {
  if (!need(n)) return {};
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Decoder::raw_text() {
  uint64_t len = u64();
  if (!ok()) return {};
  // Compared as 64 bits before the cast to size_t, which could otherwise cut a huge length down to
  // a small one.
  if (len > data_.size() - pos_) {
    fail("text length " + std::to_string(len) + " exceeds the remaining " +
         std::to_string(data_.size() - pos_) + " bytes");
    return {};
  }
  return bytes(static_cast<size_t>(len));
}

std::string Decoder::text() {
  // Taken before the length is read, so the error names the start of the field, not the bad byte.
  size_t at = pos_;
  std::string_view raw = raw_text();
  if (!ok()) return {};
  if (!is_valid_utf8(raw)) {
    fail("invalid UTF-8 in text at byte " + std::to_string(at));
    return {};
  }
  return std::string(raw);
}

uint64_t Decoder::count(size_t min_element_bytes) {
  uint64_t n = u64();
  if (!ok()) return 0;
  uint64_t room = data_.size() - pos_;
  // An element size of 0 would let any count through to the caller's reserve;
  // no element of this encoding is empty, so count it as one byte.
  const uint64_t per_element = min_element_bytes > 0 ? min_element_bytes : 1;
  // Dividing avoids the overflow of n * per_element: with 40 bytes left and 17 per element, 2
  // passes and 3 fails.
  if (n > room / per_element) {
    fail("sequence count " + std::to_string(n) + " exceeds the remaining " + std::to_string(room) +
         " bytes");
    return 0;
  }
  return n;
}

bool Decoder::tag() {
  size_t at = pos_;
  uint8_t b = u8();
  if (ok() && b > 1) fail("invalid option tag " + std::to_string(b) + " at byte " + std::to_string(at));
  return b == 1;
}

void Decoder::fail(std::string message) {
  // An empty error_ means success, so an empty message is replaced or the failure would go
  // unnoticed.
  if (error_.empty()) error_ = message.empty() ? "decoding failed" : std::move(message);
}

}  // namespace vorlisk
