// The texts of the desktop application's start: its first log line and its
// answer when there is no display. Apart from the desktop role so that they are
// tested without linking the desktop layer.
#pragma once

#include <string>
#include <vector>

namespace vorlisk {

// "startup v{VORLISK_VERSION} args=[...]": the arguments after the program path.
std::string startup_log_text(const std::vector<std::string>& args);

// What to say when there is no display, naming the command that gives one.
std::string no_display_text(const std::string& program);

// What to say when the desktop module cannot be used (`reason`: the loader's
// text): the desktop application is missing from this installation.
std::string desktop_unavailable_text(const std::string& reason);

}  // namespace vorlisk
