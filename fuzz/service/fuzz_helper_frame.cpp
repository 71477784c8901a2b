// Feeds arbitrary bytes to the helper-frame readers as a stream: the first byte
// picks requests or replies, the rest is read frame by frame until the reader
// fails (frames declared far longer than the input are not read, which only
// makes the run faster). A decoded message must encode back to bytes that decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/pipe_protocol.h"

namespace {

class InputStream final : public vorlisk::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  vorlisk::StreamIo read_some(void* buf, size_t n) override {
    size_t k = n < size_ - pos_ ? n : size_ - pos_;
    if (k > 7) k = 7;  // partial reads, as a pipe may deliver them
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return vorlisk::StreamIo{k, false, {}};
  }
  vorlisk::StreamIo write_some(const void*, size_t n) override { return vorlisk::StreamIo{n, false, {}}; }
  // The declared length of the next frame is far beyond the input: reading it
  // would only zero-fill a large buffer and then run out of bytes.
  bool next_frame_hopeless() const {
    if (size_ - pos_ < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(data_[pos_ + i]) << (8 * i);
    return n <= vorlisk::MAX_FRAME_BYTES && n > size_ - pos_ + (1u << 16);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool requests = data[0] & 1;
  InputStream stream(data + 1, size - 1);
  for (int frames = 0; frames < 64 && !stream.next_frame_hopeless(); ++frames) {
    if (requests) {
      vorlisk::Result<vorlisk::HelperRequest> r = vorlisk::read_request_frame(stream);
      if (!r) break;
      vorlisk::Result<vorlisk::HelperRequest> back = vorlisk::decode_request(vorlisk::encode_request(*r));
      if (!back || !(*back == *r)) std::abort();
    } else {
      vorlisk::Result<vorlisk::HelperReply> r = vorlisk::read_reply_frame(stream);
      if (!r) break;
      vorlisk::Result<vorlisk::HelperReply> back = vorlisk::decode_reply(vorlisk::encode_reply(*r));
      if (!back || !(*back == *r)) std::abort();
    }
  }
  return 0;
}
