// The program's data folder: where the settings, the log, the first-run marker and
// the index caches live. On this platform it is $XDG_DATA_HOME/Belvane/Vorlisk,
// or ~/.local/share/Belvane/Vorlisk when XDG_DATA_HOME is unset or not absolute;
// none when neither variable gives a folder. The program asks the Platform's
// app_data_dir, whose real answer this is.
#pragma once

#include <optional>
#include <string>

namespace vorlisk {

// The data folder (not created here), or none.
std::optional<std::string> app_data_dir();

}  // namespace vorlisk
