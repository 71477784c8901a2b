// The compact binary encoding of cache files and helper pipe frames:
// fixed-width little-endian integers; a bool is one byte, 0 or 1; a text is a u64
// byte length followed by UTF-8 bytes; a sequence is a u64 element count followed
// by the elements; an optional is a tag byte (0 absent, 1 present) then the value;
// an enum is a u32 variant index followed by the variant's fields.
//
// Encoding is written once as a template over a sink, run first with SizeCounter
// to learn the exact size and then with Encoder into a buffer reserved to it:
//
//   template <class Sink> void encode(Sink& s, const Thing& t) { s.u64(t.a); s.text(t.b); }
//   std::string bytes = encode_exact([&](auto& s) { encode(s, thing); });
//
// Decoder is a bounds-checked cursor with a sticky error: after the first failure
// every read returns a zero value, so a caller checks ok() once per record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace vorlisk {

// Counts the bytes that an encoding would take.
class SizeCounter {
 public:
  void u8(uint8_t) { size_ += 1; }
  void u16(uint16_t) { size_ += 2; }
  void u32(uint32_t) { size_ += 4; }
  void u64(uint64_t) { size_ += 8; }
  void i64(int64_t) { size_ += 8; }
  void boolean(bool) { size_ += 1; }
  void text(std::string_view t) { size_ += 8 + t.size(); }
  void bytes(std::string_view b) { size_ += b.size(); }
  void count(uint64_t) { size_ += 8; }
  void tag(bool) { size_ += 1; }
  void variant(uint32_t) { size_ += 4; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Appends the encoding to a byte buffer.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view t) { u64(t.size()); out_.append(t); }
  void bytes(std::string_view b) { out_.append(b); }
  void count(uint64_t n) { u64(n); }
  void tag(bool present) { u8(present ? 1 : 0); }
  void variant(uint32_t index) { u32(index); }

 private:
  void put(uint64_t v, int width) {
    char buf[8];
    for (int i = 0; i < width; ++i) buf[i] = static_cast<char>(v >> (8 * i));
    out_.append(buf, width);
  }
  std::string& out_;
};

// Encodes as Encoder does, in pieces: each time the bytes reach `piece_bytes`,
// and once more at finish(), they go to `put(std::string_view)`, so a long
// encoding needs no buffer of its own size (and its reader can start on the
// first piece). Once `put` returns false it is not called again and finish()
// returns false.
template <class Put>
class PieceEncoder {
 public:
  PieceEncoder(size_t piece_bytes, Put put) : piece_bytes_(piece_bytes), put_(std::move(put)) {
    buffer_.reserve(piece_bytes_ + 64);
  }
  void u8(uint8_t v) { encoder_.u8(v), flush_if_full(); }
  void u16(uint16_t v) { encoder_.u16(v), flush_if_full(); }
  void u32(uint32_t v) { encoder_.u32(v), flush_if_full(); }
  void u64(uint64_t v) { encoder_.u64(v), flush_if_full(); }
  void i64(int64_t v) { encoder_.i64(v), flush_if_full(); }
  void boolean(bool v) { encoder_.boolean(v), flush_if_full(); }
  void text(std::string_view t) { encoder_.text(t), flush_if_full(); }
  void bytes(std::string_view b) { encoder_.bytes(b), flush_if_full(); }
  void count(uint64_t n) { encoder_.count(n), flush_if_full(); }
  void tag(bool present) { encoder_.tag(present), flush_if_full(); }
  void variant(uint32_t index) { encoder_.variant(index), flush_if_full(); }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  void flush_if_full() {
    if (buffer_.size() >= piece_bytes_) flush();
  }
  void flush() {
    if (ok_ && !buffer_.empty()) ok_ = put_(std::string_view(buffer_));
    buffer_.clear();
  }
  size_t piece_bytes_;
  Put put_;
  std::string buffer_;
  Encoder encoder_{buffer_};
  bool ok_ = true;
};

// Runs `encode(sink)` twice: once to size the buffer exactly, once to fill it.
template <class Fn>
std::string encode_exact(Fn&& encode) {
  SizeCounter counter;
  encode(counter);
  std::string out;
  out.reserve(counter.size());
  Encoder encoder(out);
  encode(encoder);
  return out;
}

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : data_(bytes) {}

  uint8_t u8();
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() { return get(8); }
  int64_t i64() { return static_cast<int64_t>(get(8)); }
  // One byte that must be 0 or 1.
  bool boolean();
  // A u64 length and that many bytes, which must be valid UTF-8.
  std::string text();
  // A u64 length and that many raw bytes, as a view into the input.
  std::string_view raw_text();
  // `n` raw bytes, as a view into the input.
  std::string_view bytes(size_t n);
  // A u64 element count. Each element takes at least `min_element_bytes` bytes,
  // so a count that the remaining bytes cannot hold fails here, before anybody
  // reserves room for it. A `min_element_bytes` of 0 counts as 1.
  uint64_t count(size_t min_element_bytes);
  // An optional's tag byte: true when a value follows.
  bool tag();
  // An enum's u32 variant index.
  uint32_t variant() { return u32(); }

  // Marks the decoding as failed (the first message is kept).
  void fail(std::string message);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  // The bytes not read yet, as a view into the input (none once failed).
  std::string_view rest() const { return ok() ? data_.substr(pos_) : std::string_view(); }
  bool at_end() const { return ok() && pos_ == data_.size(); }

 private:
  uint64_t get(int width);
  bool need(size_t n);

  std::string_view data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace vorlisk
