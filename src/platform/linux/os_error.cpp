// errno descriptions come from strerror_r (the thread-safe GNU form); the text
// carries the code so that a message stays useful in any locale.
#include "platform/os_error.h"

#include <cstring>
#include <string>

namespace vorlisk {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r')) out.pop_back();
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

}  // namespace vorlisk
