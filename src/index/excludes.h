// The one door through which the index reads the user's exclude list. The
// settings store installs the reader at start-up; until then (and in tests that
// install nothing) the list is empty. Each entry is a trimmed path without a
// trailing separator, lower-cased with the full Unicode mapping.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlisk {

using ExcludeReader = std::function<std::vector<std::string>()>;

// Installs the routine that read_excludes() calls; an empty function restores the
// default (an empty list). Safe to call while other threads read the list.
void set_exclude_reader(ExcludeReader reader);

// A copy of the current exclude list, read afresh on every call. The reader runs
// outside this module's own lock, so it may take the settings lock (the volumes
// lock may be held by the caller: volumes before settings).
std::vector<std::string> read_excludes();

}  // namespace vorlisk
