// Launch at login as the user chooses it. Nothing turns it on but the user: the
// first-run question of the main page, its setting, or the tray's check item. The
// autostart entry names the installed program (INSTALLED_PROGRAM_FOLDER/vorlisk,
// where `cmake --install` puts it) and nothing else, so it never points into a
// build folder that may be gone by the next login; without an installed program
// launch at login cannot be turned on. The first-run marker in the configuration
// folder records that the user has answered the question.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "platform/login_start.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr std::string_view FIRST_RUN_MARKER = ".autostart-init-v2";

struct LoginChoice {
  bool enabled = false;                // the autostart entry is on
  bool asked = false;                  // the user has answered (the marker exists)
  std::optional<std::string> program;  // what an entry names: the installed program, or none
};

// The installed program, when one is there.
std::optional<std::string> installed_program(const Platform& platform);
// The autostart entry that starts `program` with --hidden.
LoginStart login_entry_for(const std::string& program);

LoginChoice read_login_choice(const Platform& platform);
// The user's answer: launch at login on or off, and the marker written. On
// without an installed program is refused with a text that says how to install.
Result<LoginChoice> choose_launch_at_login(const Platform& platform, bool on);
// At start: an enabled autostart entry of ours that is not the one
// read_login_choice would write (an earlier version's, naming a build folder's
// program) is rewritten to name the installed program, or removed when none is
// installed. A line for the log when it changed something.
std::optional<std::string> mend_login_entry(const Platform& platform);

// {"enabled":bool,"asked":bool,"program":TEXT|null}
std::string login_choice_json(const LoginChoice& choice);

}  // namespace vorlisk
