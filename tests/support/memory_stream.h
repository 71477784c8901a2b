// A ByteStream over bytes in memory: reads serve `input` (at most `chunk` bytes a
// call, to exercise partial reads), writes append to `output`. An optional
// failure replaces the end of the input or every write.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/helper_socket.h"
#include "service/pipe_protocol.h"

namespace vorlisk::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, size_t chunk = 3) : input_(std::move(input)), chunk_(chunk) {}

  StreamIo read_some(void* buf, size_t n) override {
    if (pos_ == input_.size()) return end_io;
    size_t k = std::min({n, chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return StreamIo{k, false, {}};
  }
  StreamIo write_some(const void* buf, size_t n) override {
    if (write_failure) return *write_failure;
    size_t k = std::min(n, chunk_);
    output.append(static_cast<const char*>(buf), k);
    return StreamIo{k, false, {}};
  }

  void add_reply(const HelperReply& reply) { append_frame(encode_reply(reply)); }
  void append_frame(const std::string& payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) input_.push_back(static_cast<char>(n >> (8 * i)));
    input_ += payload;
  }
  void append_raw(const std::string& bytes) { input_ += bytes; }
  size_t consumed() const { return pos_; }

  std::string output;
  StreamIo end_io{};  // what a read past the input answers (end of stream by default)
  std::optional<StreamIo> write_failure;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Bytes written as hex pairs, for readable byte-exact expectations.
inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace vorlisk::testing
