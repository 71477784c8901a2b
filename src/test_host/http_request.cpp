// Parsing of the request head and body for the test host.
#include "test_host/http_request.h"

#include <fmt/format.h>

#include "config/page_table.h"
#include "text/text.h"

namespace vorlisk {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Query parameters: name=value pairs separated by '&', '+' meaning a blank.
void parse_query(std::string_view query, std::map<std::string, std::string>& out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is examined, so skipping an empty pair, as in
    // "a=1&&b=2", still moves forward.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first '=' separates, so "a=b=c" gives the value "b=c"; a pair without one gets an
    // empty value.
    std::string name(pair.substr(0, eq)), value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // This must come before percent_decode, or a plus sign sent as %2B would turn into a blank as
    // well.
    for (auto* s : {&name, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    // emplace keeps an existing entry, so the first of several equal names wins.
    out.emplace(percent_decode(name), percent_decode(value));
  }
}

}  // namespace

// parse_head stores header names in lower case and this lookup does not convert, so pass the name
// in lower case.
std::optional<std::string_view> HostRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> HostRequest::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Failure is final: feed returns this state for later bytes without storing them.
HttpRequestReader::State HttpRequestReader::fail(int status, std::string text) {
  state_ = State::Failed;
  error_status_ = status;
  error_text_ = std::move(text);
  buffer_.clear();
  return state_;
}

// Takes the head without its closing blank line. NeedMore as the answer means the head was
// accepted; feed then decides whether the body is complete.
HttpRequestReader::State HttpRequestReader::parse_head(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  size_t sp1 = line.find(' ');
  // Exactly two blanks are required. In "GET /a?x=1 HTTP/1.1" they stand at 3 and 10, so the
  // target is the 6 characters from 4 on.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail(400, "malformed request line");
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || target.front() != '/') return fail(400, "malformed request line");
  for (char c : method)
    if (!is_token_char(c)) return fail(400, "malformed request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(505, "only HTTP/1.1 is spoken here");
  request_.method = std::string(method);
  request_.target = std::string(target);
  size_t q = target.find('?');
  // The path is kept as sent; only query names and values are percent-decoded.
  request_.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) parse_query(target.substr(q + 1), request_.query);

  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = field.find(':');
    // The colon must follow a non-empty name. A blank before it is refused by the token check
    // below, as is an indented continuation line that has a colon.
    if (colon == 0 || colon == std::string_view::npos) return fail(400, "malformed header line");
    std::string name = ascii_lower(field.substr(0, colon));
    for (char c : name)
      if (!is_token_char(c)) return fail(400, "malformed header line");
    std::string value(trim_ows(field.substr(colon + 1)));
    // Other repeated headers are joined in order of arrival: "Accept: a" and "Accept: b" become
    // "a, b".
    auto [it, fresh] = request_.headers.emplace(name, value);
    if (!fresh) {
      // Two lengths or two hosts make the request ambiguous.
      if (name == "content-length" || name == "host") return fail(400, "repeated " + name + " header");
      it->second += ", " + value;
    }
  }
  if (request_.header("transfer-encoding")) return fail(501, "chunked bodies are not accepted");
  if (auto len = request_.header("content-length")) {
    // At most nine digits are read, so n stays below 1000000000 and cannot overflow before the
    // comparison with MAX_BODY_BYTES.
    if (len->empty() || len->size() > 9) return fail(len->size() > 9 ? 413 : 400, "bad content length");
    size_t n = 0;
    for (char c : *len) {
      if (c < '0' || c > '9') return fail(400, "bad content length");
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > MAX_BODY_BYTES) return fail(413, "request body too large");
    body_length_ = n;
  }
  return State::NeedMore;
}

// Bytes may arrive in pieces of any size; call this until the state is no longer NeedMore.
HttpRequestReader::State HttpRequestReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  buffer_.append(bytes);
  if (!head_done_) {
    // The whole buffer is searched, so an end mark split between two calls is still found.
    size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer_.size() > MAX_HEAD_BYTES) return fail(431, "request head too large");
      return state_;
    }
    // The test above covers only an unfinished head; this one catches an oversized head that
    // arrives together with its end mark.
    if (end + 4 > MAX_HEAD_BYTES) return fail(431, "request head too large");
    if (parse_head(std::string_view(buffer_).substr(0, end)) == State::Failed) return state_;
    head_done_ = true;
    // Erased only after parse_head has copied what it needs, since its view points into this
    // buffer. What remains is the start of the body.
    buffer_.erase(0, end + 4);
  }
  // A second request sent right behind the first counts as surplus bytes, so a reader takes one
  // request only.
  if (buffer_.size() > body_length_) return fail(400, "more bytes than the content length");
  if (buffer_.size() < body_length_) return state_;
  request_.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  state_ = State::Complete;
  return state_;
}

std::string_view http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// The length counts the body's bytes. Each header line in extra must end with "\r\n", because the
// blank line that closes the head is appended directly after it; an empty extra adds nothing.
std::string http_response(int status, std::string_view content_type, std::string_view body, std::string_view extra) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n",
      status, http_reason(status), content_type, body.size());
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vorlisk
