// The checks that every path argument of a command passes before it reaches the
// system. A NUL cannot be part of a path: the system would see only the bytes
// before it, another item than the one named. A path that is not absolute would
// be resolved against the working folder of the process, which names nothing
// the user chose.
#pragma once

#include <string_view>

#include "common/result.h"

namespace vorlisk {

inline constexpr std::string_view NUL_IN_PATH_TEXT = "a path holds a NUL character";

inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The refusal of a path argument that holds a NUL: NUL_IN_PATH_TEXT.
inline Status check_path_argument(std::string_view path) {
  if (holds_nul(path)) return make_error(std::string(NUL_IN_PATH_TEXT));
  return {};
}

// A POSIX path ("/..."), a drive path ("X:\..." or "X:/..."), or a network
// path ("\\server...").
inline bool is_absolute_path(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.size() >= 3 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\';
}

// Whether the system of this machine takes `path` as it stands: an absolute
// POSIX path ("/...") without a NUL. Any other text would be resolved against
// the working folder of the process (a drive path such as "C:\x" included).
inline bool is_system_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !holds_nul(path);
}

}  // namespace vorlisk
