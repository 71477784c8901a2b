// Who may talk to the test host: a request must name the host exactly as
// "127.0.0.1:PORT" (no other name, so a rebound DNS name gets nowhere), carry
// the run's token (the header "Authorization: Bearer TOKEN", or the query
// parameter "token" for page loads and the event stream, which cannot set
// headers), and, when it carries an Origin, come from "http://127.0.0.1:PORT"
// itself. A request without an Origin (a script, curl) passes on token and Host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_host/http_request.h"

namespace vorlisk {

struct HostIdentity {
  uint16_t port = 0;
  std::string token;

  std::string host() const;    // "127.0.0.1:PORT"
  std::string origin() const;  // "http://127.0.0.1:PORT"
};

struct Refusal {
  int status;
  std::string text;
};

// None when the request may be served, else the refusal.
std::optional<Refusal> check_request(const HostRequest& request, const HostIdentity& self);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorlisk
