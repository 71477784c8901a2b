/*
 * Builds a count with its noun; an empty plural counts as none, so 0 with "file" gives "0 files".
 */
#include "text/count_text.h"

namespace vorlisk {

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  if (n == 1) {
    out += one;
  } else if (!many.empty()) {
    out += many;
  } else {
    out += one;
    out += 's';
  }
  return out;
}

}  // namespace vorlisk
