// The test host's request reader and its guard: bounded sizes, malformed input,
// and who is let in.
#include "test_host/http_request.h"

#include <gtest/gtest.h>

#include "test_host/request_guard.h"

namespace vorlisk {
namespace {

using State = HttpRequestReader::State;

// Feeds one byte at a time, so every token, line end and the body are split across calls, and the
// reader must ask for more until the very last byte. The checks then cover percent-decoding, the
// first value winning for a repeated query name, and repeated headers joined whatever their case.
TEST(HttpRequestReader, ReadsHeadAndBodyFedInPieces) {
  std::string raw =
      "POST /invoke?token=a%20b&x=1&x=2 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Length: 5\r\n"
      "X-Twice: a\r\nx-twice: b\r\n\r\nhello";
  HttpRequestReader reader;
  for (size_t i = 0; i + 1 < raw.size(); ++i) ASSERT_EQ(reader.feed(raw.substr(i, 1)), State::NeedMore) << i;
  ASSERT_EQ(reader.feed(raw.substr(raw.size() - 1)), State::Complete);
  const HostRequest& r = reader.request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/invoke");
  EXPECT_EQ(r.query_value("token"), "a b");
  EXPECT_EQ(r.query_value("x"), "1");
  EXPECT_EQ(r.header("host"), "127.0.0.1:80");
  EXPECT_EQ(r.header("x-twice"), "a, b");
  EXPECT_EQ(r.body, "hello");
}

// Pairs each bad request with the exact status it must end in. Content-Length may not repeat even
// with equal values, and neither may Host. 1048577 is one byte over 1 MiB, and the twenty-digit
// length does not fit in 64 bits yet must still count as too large, not as malformed.
TEST(HttpRequestReader, RefusesMalformedAndOversizedRequests) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2\r\n\r\n", 505},
      {"G@T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabc", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'a'), 431},  // never ends its head
  };
  for (const auto& c : cases) {
    // A new reader for each case, so no state of a failed request reaches the next one.
    HttpRequestReader reader;
    EXPECT_EQ(reader.feed(c.raw), State::Failed) << c.raw.substr(0, 60);
    EXPECT_EQ(reader.error_status(), c.status) << c.raw.substr(0, 60);
  }
}

// Each case changes one thing from a request that is served. A missing or wrong token gives 401,
// and a foreign origin or host gives 403 even with the right token. The near misses are a token
// differing in one letter's case, one cut short, and an origin differing only in its port.
TEST(RequestGuard, LetsInOnlyTheTokenHostAndOrigin) {
  HostIdentity self{4242, "secret"};
  // Builds the request through the real reader, so the guard sees headers and query as they are
  // parsed in use. The lambda returns by value, so the request is a copy that outlives the local
  // reader.
  auto request = [](std::initializer_list<std::pair<const char*, const char*>> headers, const char* query = "") {
    HttpRequestReader reader;
    std::string raw = std::string("GET /x") + query + " HTTP/1.1\r\n";
    for (auto& [k, v] : headers) raw += std::string(k) + ": " + v + "\r\n";
    reader.feed(raw + "\r\n");
    return reader.request();
  };
  struct Case {
    const char* name;
    HostRequest req;
    int status;  // 0: served
  } cases[] = {
      {"token header, no origin", request({{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer secret"}}), 0},
      {"token query, own origin",
       request({{"Host", "127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:4242"}}, "?token=secret"), 0},
      {"no token", request({{"Host", "127.0.0.1:4242"}}), 401},
      {"wrong token", request({{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer secreT"}}), 401},
      {"token prefix", request({{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer secre"}}), 401},
      {"basic scheme", request({{"Host", "127.0.0.1:4242"}, {"Authorization", "Basic secret"}}), 401},
      {"foreign origin",
       request({{"Host", "127.0.0.1:4242"}, {"Origin", "http://evil.example"}, {"Authorization", "Bearer secret"}}),
       403},
      {"other port origin",
       request({{"Host", "127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:4243"}}, "?token=secret"), 403},
      {"null origin", request({{"Host", "127.0.0.1:4242"}, {"Origin", "null"}}, "?token=secret"), 403},
      {"rebound host name", request({{"Host", "evil.example:4242"}, {"Authorization", "Bearer secret"}}), 403},
      {"localhost", request({{"Host", "localhost:4242"}, {"Authorization", "Bearer secret"}}), 403},
      {"no host", request({{"Authorization", "Bearer secret"}}), 403},
  };
  for (const auto& c : cases) {
    auto refusal = check_request(c.req, self);
    // No refusal counts as status 0, so one comparison covers served and refused cases alike.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
  }
  HostIdentity no_token{4242, ""};
  EXPECT_TRUE(check_request(request({{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer "}}), no_token));
}

}  // namespace
}  // namespace vorlisk
