// The comparison of paths with the roots of indexed locations: equal roots and the
// containment test. Under a POSIX root the bytes must be identical; under a
// Windows root only the ASCII letters A-Z are folded, so a path and a root agree
// byte for byte elsewhere (non-ASCII letters included). A root whose length ends
// inside a multi-byte character of the path never matches.
#pragma once

#include <string_view>

namespace vorlisk {

// Same byte length, and equal by that rule.
bool roots_equal(std::string_view a, std::string_view b);

// Whether `path` lies strictly inside `root`: `path` is longer; its first
// len(root) bytes equal `root` by that rule; and either `root` ends
// with a separator of its path style or the byte of `path` after that prefix is
// one ("\" or "/" after a Windows root, "/" only after a POSIX root). A root is
// never within itself.
bool is_within_root(std::string_view path, std::string_view root);

}  // namespace vorlisk
