/*
 * Decides whether a request may be served, testing Host, then Origin, then the token, and
 * answering with the first test that fails. A wrong host or origin gives 403, a token problem 401.
 */
#include "test_host/request_guard.h"

#include <fmt/format.h>

namespace vorlisk {

std::string HostIdentity::host() const { return fmt::format("127.0.0.1:{}", port); }
std::string HostIdentity::origin() const { return "http://" + host(); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits of every byte pair gather here, so the loop never stops early.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Refusal> check_request(const HostRequest& request, const HostIdentity& self) {
  auto host = request.header("host");
  if (!host || *host != self.host()) return Refusal{403, "foreign host"};
  if (auto origin = request.header("origin"); origin && *origin != self.origin())
    return Refusal{403, "foreign origin"};
  std::optional<std::string_view> token;
  // An Authorization header, even one without the Bearer prefix, shuts out the query token.
  if (auto auth = request.header("authorization")) {
    constexpr std::string_view BEARER = "Bearer ";
    if (auth->substr(0, BEARER.size()) == BEARER) token = auth->substr(BEARER.size());
  } else if (auto q = request.query_value("token")) {
    token = q;
  }
  if (!token || self.token.empty() || !constant_time_equal(*token, self.token))
    return Refusal{401, "missing or wrong token"};
  return std::nullopt;
}

}  // namespace vorlisk
