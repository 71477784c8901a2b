// The program's data folder: where the settings, the log, the first-run marker and
// the index caches live. On this platform it is $XDG_DATA_HOME/Belvane/Vorlisk,
// or ~/.local/share/Belvane/Vorlisk when XDG_DATA_HOME is unset or not absolute;
// none when neither variable gives a folder.
#pragma once

#include <optional>
#include <string>

namespace vorlisk {

// The data folder (not created here), or none.
std::optional<std::string> app_data_dir();

// Replaces the answer of app_data_dir for the whole process: a folder, or
// (with `std::nullopt` inside) "there is no data folder". `reset_app_data_dir`
// puts the real lookup back. For tests and the console modes' end-to-end runs.
void override_app_data_dir(std::optional<std::string> dir);
void reset_app_data_dir();

}  // namespace vorlisk
