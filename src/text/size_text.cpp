// format_human_size. std::to_chars with a fixed precision rounds the exact binary
// value of the double (not a decimal approximation of it), which is what makes
// 1.25 print as "1.2" and 2.75 as "2.8".
#include "text/size_text.h"

#include <charconv>

namespace vorlisk {

std::string format_human_size(uint64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes);
  size_t unit = 0;
  if (bytes >= 1024) {
    x /= 1024.0;
    unit = 1;
    while (x >= 1024.0 && unit < 4) {
      x /= 1024.0;
      ++unit;
    }
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  std::string out(buf, ec == std::errc() ? end : buf);
  out.push_back(' ');
  out.append(UNITS[unit]);
  return out;
}

}  // namespace vorlisk
