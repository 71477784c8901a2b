// The comparison of paths with the roots of indexed locations: equal roots and the
// containment test. Under a Windows root only the ASCII letters A-Z are folded,
// so a path and a root agree byte for byte elsewhere (non-ASCII letters
// included), and a root whose length ends inside a multi-byte character of the
// path never matches. Under a POSIX root ("/...") names are bytes: path and root
// are compared exactly, never folded; such roots are canonical (no ".", "..",
// repeated separator or symbolic link) before they are compared.
#pragma once

#include <string_view>

namespace vorlisk {

// Same byte length, and equal after folding the ASCII letters A-Z onto a-z;
// byte for byte when either is a POSIX root.
bool roots_equal(std::string_view a, std::string_view b);

// Whether `path` lies strictly inside `root`: `path` is longer; its first
// len(root) bytes equal `root` (under the ASCII folding for a Windows root,
// exactly for a POSIX root); and either `root` ends
// with a separator of its path style or the byte of `path` after that prefix is
// one ("\" or "/" after a Windows root, "/" only after a POSIX root). A root is
// never within itself.
bool is_within_root(std::string_view path, std::string_view root);

}  // namespace vorlisk
