// Plain HTTP(S) GET for the update feed and the update download: the whole
// answer into memory, with a size limit, timeouts and a call per block received.
// Which schemes a request may use (and whether it may follow redirects) is the
// caller's decision, made from the address it was configured with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

struct HttpRequest {
  std::string url;
  // false: https only, redirects followed (to https only). true: http or https,
  // no redirect followed (plain http is for loopback test servers only).
  bool allow_plain_http = false;
  std::vector<std::string> headers;  // "Name: value"
  uint64_t max_body_bytes = 0;       // a longer answer is an error
  std::chrono::milliseconds connect_timeout{10000};
  // A bound for the whole request, connecting included; 0: none. Past it the
  // request fails with "the transfer timed out: it took longer than {} s".
  std::chrono::milliseconds total_timeout{0};
  // The least rate: the request fails with "the transfer was too slow: fewer
  // than {} bytes arrived in {} s" when fewer than `min_bytes_per_second` a
  // second arrive over any `rate_window` of the transfer (measured from the
  // first byte of the answer's body; 0 bytes: no rate check).
  uint64_t min_bytes_per_second = 1;
  std::chrono::milliseconds rate_window{30000};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Called for every block of the body as it arrives: its size and the length the
// server announced, when it did.
using HttpChunkCallback = std::function<void(uint64_t chunk_bytes, std::optional<uint64_t> announced_total)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The status and the whole body, whatever the status; an error text when the
  // connection or the transfer failed (a body cut short included) or the body
  // passed the limit.
  virtual Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) = 0;
};

// libcurl with the system's trusted certificates, from the HTTP module
// (platform/http_module.h), opened by the first request.
HttpClient& system_http_client();

}  // namespace vorlisk
