// The separator rules of a path follow its root: a root that begins with "/" is a
// POSIX root (components joined and split with "/"), every other root ("C:",
// "C:\Data", "\\server\share") is a Windows root (joined with "\", split at "\"
// and "/"). No other code writes a separator literal.
#pragma once

#include <string>
#include <string_view>

namespace vorlisk {

class PathStyle {
 public:
  static PathStyle of_root(std::string_view root) {
    return PathStyle(!root.empty() && root.front() == '/');
  }
  static PathStyle posix() { return PathStyle(true); }
  static PathStyle windows() { return PathStyle(false); }

  bool is_posix() const { return posix_; }
  char separator() const { return posix_ ? '/' : '\\'; }
  bool is_separator(char c) const { return c == '/' || (!posix_ && c == '\\'); }

  // Appends a separator unless `path` already ends with one, then `component`.
  void join(std::string& path, std::string_view component) const {
    if (path.empty() || path.back() != separator()) path.push_back(separator());
    path.append(component);
  }
  std::string joined(std::string_view path, std::string_view component) const {
    std::string out(path);
    join(out, component);
    return out;
  }

  // Whether `path` ends with a separator of this style.
  bool ends_with_separator(std::string_view path) const { return !path.empty() && is_separator(path.back()); }

  // `path` without the separators at its end.
  std::string_view trim_trailing_separators(std::string_view path) const {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    return path;
  }

  // `path` without separators at either end.
  std::string_view trim_separators(std::string_view path) const {
    while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    return path;
  }

 private:
  explicit PathStyle(bool posix) : posix_(posix) {}
  bool posix_;
};

}  // namespace vorlisk
