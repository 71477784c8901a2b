/*
 * Keeps launch at login in two places on disk, the autostart entry and the first-run marker, and
 * holds no state in memory. Reading combines both with a search for the installed program. A
 * choice writes the marker first and the entry second, then reads everything back. Mending at
 * start touches only the entry.
 */
#include "shell/login_choice.h"

#include "common/path_style.h"
#include "config/build_settings.h"
#include "json/json_writer.h"
#include "platform/file_writer.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"

namespace vorlisk {
namespace {

std::optional<std::string> marker_path(const Platform& platform) {
  // Without a configuration folder there is no marker: the question then counts as not asked, and
  // an answer is not recorded.
  std::optional<std::string> dir = platform.environment().app_config_dir();
  if (!dir) return std::nullopt;
  return PathStyle::posix().joined(*dir, FIRST_RUN_MARKER);
}

// Our entry's file, whatever program it names.
LoginStart any_entry() { return login_entry_for(""); }

}  // namespace

std::optional<std::string> installed_program(const Platform& platform) {
  std::string found = platform.processes().find_program("vorlisk", {std::string(INSTALLED_PROGRAM_FOLDER)});
  if (found.empty()) return std::nullopt;
  return found;
}

LoginStart login_entry_for(const std::string& program) {
  LoginStart entry;
  entry.executable = program;
  return entry;
}

LoginChoice read_login_choice(const Platform& platform) {
  LoginChoice choice;
  choice.program = installed_program(platform);
  Result<bool> enabled = login_start_enabled(any_entry());
  // An entry whose state cannot be read is shown as off.
  choice.enabled = enabled && *enabled;
  std::optional<std::string> marker = marker_path(platform);
  choice.asked = marker && file_size(*marker);  // an unreadable marker counts as missing
  return choice;
}

Result<LoginChoice> choose_launch_at_login(const Platform& platform, bool on) {
  std::optional<std::string> program = installed_program(platform);
  // Refused before the marker is written, so the question stays open. Turning off needs no
  // installed program.
  if (on && !program)
    return make_error("launch at login needs the installed program (cmake --install, into " +
                      std::string(INSTALLED_PROGRAM_FOLDER) + "): this copy may not be there at the next login");
  // The answer is kept even when the entry cannot be changed: the question is
  // not asked again, and the setting stays where the user can change it.
  if (std::optional<std::string> marker = marker_path(platform); marker && !file_size(*marker)) {
    (void)create_folders(*platform.environment().app_config_dir());
    (void)append_to_file(*marker, "1");
  }
  Status changed = set_login_start(on ? login_entry_for(*program) : any_entry(), on);
  if (!changed) return make_error("launch at login could not be changed: " + changed.error());
  // Read afresh, so that the reply shows what is really on disk, including a marker that could not
  // be written.
  return read_login_choice(platform);
}

std::optional<std::string> mend_login_entry(const Platform& platform) {
  Result<bool> enabled = login_start_enabled(any_entry());
  // An entry that is off or unreadable is left as it is; mending never turns launch at login on.
  if (!enabled || !*enabled) return std::nullopt;
  std::optional<std::string> program = installed_program(platform);
  if (program && login_start_is(login_entry_for(*program))) return std::nullopt;
  // An installed program gets the entry rewritten and kept on; without one the entry is switched
  // off.
  Status changed = program ? set_login_start(login_entry_for(*program), true) : set_login_start(any_entry(), false);
  // Worded to follow "not " as well, for the failure line: "not rewritten to start ...".
  std::string what = program ? "rewritten to start " + *program : "removed (no installed program to start)";
  if (!changed) return "launch at login: the autostart entry names another program; not " + what + ": " + changed.error();
  return "launch at login: the autostart entry named another program; " + what;
}

std::string login_choice_json(const LoginChoice& choice) {
  std::string out;
  JsonObjectWriter obj(out);
  write_bool_field(obj, "enabled", choice.enabled);
  write_bool_field(obj, "asked", choice.asked);
  // The view points into `choice`, which outlives the writing; no program is written as null.
  write_opt_string_field(obj, "program", choice.program ? std::optional<std::string_view>(*choice.program) : std::nullopt);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
