// The test host's request reader on arbitrary bytes, fed in pieces whose sizes
// the input also decides: it must end in a request or a refusal without reading
// past its limits, and a complete request must keep the reader's invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "test_host/http_request.h"
#include "test_host/request_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpRequestReader reader;
  for (size_t at = 0; at < bytes.size() && reader.state() == HttpRequestReader::State::NeedMore; at += step)
    reader.feed(bytes.substr(at, step));
  if (reader.state() == HttpRequestReader::State::Complete) {
    const HostRequest& r = reader.request();
    if (r.body.size() > MAX_BODY_BYTES || r.path.empty() || r.path.front() != '/') __builtin_trap();
    (void)check_request(r, HostIdentity{8080, "token"});
  } else if (reader.state() == HttpRequestReader::State::Failed) {
    if (reader.error_status() < 400) __builtin_trap();
  }
  return 0;
}
