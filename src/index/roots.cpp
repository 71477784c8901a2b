// Equal roots and the containment test of paths in roots.
#include "index/roots.h"

#include "common/path_style.h"
#include "index/volume_index.h"
#include "text/text.h"

namespace vorlisk {

bool roots_equal(std::string_view a, std::string_view b) {
  if (PathStyle::of_root(a).is_posix() || PathStyle::of_root(b).is_posix()) return a == b;
  return ascii_iequals(a, b);
}

bool is_within_root(std::string_view path, std::string_view root) {
  if (path.size() <= root.size()) return false;
  // A prefix that ends inside a multi-byte character cannot match: the byte after
  // it is a continuation byte, never a separator, and a root ending in "\" ends on
  // a character boundary. Checking the boundary keeps that explicit.
  if (!is_char_boundary(path, root.size())) return false;
  // The root's own style decides: names under a POSIX root are bytes, "\" inside
  // them is no separator, and a root that ends in a separator ("/", "D:\data\")
  // contains all below it.
  const PathStyle style = PathStyle::of_root(root);
  if (style.is_posix() ? !path.starts_with(root) : !ascii_istarts_with(path, root)) return false;
  if (style.ends_with_separator(root)) return true;
  return style.is_separator(path[root.size()]);
}

}  // namespace vorlisk
