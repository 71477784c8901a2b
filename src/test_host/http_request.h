// The small HTTP/1.1 request reader of the test host: one request per
// connection, the head bounded by MAX_HEAD_BYTES and the body by MAX_BODY_BYTES
// (a body needs Content-Length; chunked bodies are refused), header names kept
// in lower case. Anything malformed or too big ends in an error status, never in
// an unbounded allocation.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorlisk {

inline constexpr size_t MAX_HEAD_BYTES = 16 * 1024;
inline constexpr size_t MAX_BODY_BYTES = 1024 * 1024;

struct HostRequest {
  std::string method;
  std::string target;  // as sent: path, then '?' and the query
  std::string path;    // the target before '?'
  std::map<std::string, std::string> query;    // decoded; the first of repeated names
  std::map<std::string, std::string> headers;  // lower-case names; repeated names joined by ", "
  std::string body;

  // The header of that lower-case name, or none.
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> query_value(std::string_view name) const;
};

class HttpRequestReader {
 public:
  enum class State { NeedMore, Complete, Failed };

  // Adds received bytes; answers whether the request is complete or has failed.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Whether the head has been read; from then on request() holds all but the
  // body.
  bool head_complete() const { return head_done_; }
  // When complete: the request. When failed: the status and text to answer.
  const HostRequest& request() const { return request_; }
  int error_status() const { return error_status_; }
  const std::string& error_text() const { return error_text_; }

 private:
  State fail(int status, std::string text);
  State parse_head(std::string_view head);

  State state_ = State::NeedMore;
  std::string buffer_;
  bool head_done_ = false;
  size_t body_length_ = 0;
  HostRequest request_;
  int error_status_ = 0;
  std::string error_text_;
};

// A complete response with Content-Length and "Connection: close". `extra` is
// further header lines, each ending in "\r\n".
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra = {});
std::string_view http_reason(int status);

}  // namespace vorlisk
