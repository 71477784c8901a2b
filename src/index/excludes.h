// How the index reads the user's exclude list: through a reader that its caller
// hands in (the application's settings store serves one). Without a reader the
// list is empty. Each entry is a trimmed path without a trailing separator: a
// path under a Windows root lower-cased with the full Unicode mapping, a POSIX
// path ("/...") as typed, since names there are bytes and keep their case.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlisk {

// Answers a copy of the current exclude list, read afresh on every call. It may
// take the settings lock (the volumes lock may be held by the caller: volumes
// before settings).
using ExcludeReader = std::function<std::vector<std::string>()>;

// The list that `reader` answers; empty without a reader.
inline std::vector<std::string> read_excludes(const ExcludeReader& reader) {
  return reader ? reader() : std::vector<std::string>{};
}

}  // namespace vorlisk
