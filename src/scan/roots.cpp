// Equal roots and the containment test of paths in roots.
#include "scan/roots.h"

#include "text/text.h"

namespace vorlisk {

bool roots_equal(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

bool is_within_root(std::string_view path, std::string_view root) {
  if (path.size() <= root.size()) return false;
  // A prefix that ends inside a multi-byte character cannot match: the byte after
  // it is a continuation byte, never a separator, and a root ending in "\" ends on
  // a character boundary. Checking the boundary keeps that explicit.
  if (!is_char_boundary(path, root.size())) return false;
  if (!ascii_istarts_with(path, root)) return false;
  if (!root.empty() && root.back() == '\\') return true;
  char next = path[root.size()];
  return next == '\\' || next == '/';
}

}  // namespace vorlisk
