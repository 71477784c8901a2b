// Launch at login: a per-user start-at-login entry that starts the program with
// `--hidden`. Here an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vorlisk.desktop
// (~/.config when XDG_CONFIG_HOME is unset or not absolute). The entry is
// enabled while the file exists and does not say Hidden=true.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

struct LoginStart {
  std::string name = "vorlisk";  // the entry's file name without ".desktop"
  std::string executable;        // full path of the program
  std::vector<std::string> args = {"--hidden"};
};

std::optional<std::string> login_start_entry_path(const LoginStart& entry);
Status set_login_start(const LoginStart& entry, bool enabled);
Result<bool> login_start_enabled(const LoginStart& entry);
// Whether the entry's file holds exactly the text `entry` writes (false when
// there is none or it cannot be read).
bool login_start_is(const LoginStart& entry);

// The text of the entry: Exec quotes each argument by the desktop-entry rules
// and the value escapes line ends, tabs and backslashes, so a path with
// blanks, quotes or line ends stays one argument on the one Exec line. An
// error for an argument with other control characters or that is no UTF-8.
Result<std::string> login_start_entry_text(const LoginStart& entry);

}  // namespace vorlisk
