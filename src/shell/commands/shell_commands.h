// The application shell's own commands: the exclude list and keeper rules of the
// settings, and the platform and volume queries of the main page. Each body
// reads its arguments through ArgReader and answers JSON text or an error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "common/result.h"
#include "app/app_state.h"
#include "json/arg_reader.h"
#include "platform/file_access.h"
#include "platform/volume_access.h"
#include "settings/settings_store.h"

namespace vorlisk {

// Replaces the exclude list, saves the settings, re-marks every record of every
// index (system and excluded marks) under the volumes lock and, still under it,
// tells the areas' states that the locations changed (the result set empties). Counts, sizes and cache files stay.
// Answers the save's error (the new list is in force all the same).
Status apply_excludes(AppState& state, SettingsStore& settings, std::vector<std::string> excludes);

// The form in which an exclude is stored: white space trimmed at both ends, then
// a POSIX path ("/...") without its trailing "/" and in its own case, any other
// path without every trailing "\" and "/" and lower-cased by the full Unicode
// mapping.
std::string normalize_exclude(std::string_view term);

// `list_excludes`: the stored excludes as a JSON array of strings.
std::string cmd_list_excludes(SettingsStore& settings);
// `add_exclude` {"term"}: the list afterwards; "empty exclude" when nothing is
// left of the term. A term already stored changes nothing (no save, no re-mark).
Result<std::string> cmd_add_exclude(AppState& state, SettingsStore& settings, const CommandArgs& args);
// `remove_exclude` {"term"}: drops every entry byte-equal to the term as sent and
// applies the list, even when nothing matched.
Result<std::string> cmd_remove_exclude(AppState& state, SettingsStore& settings, const CommandArgs& args);
// `get_keeper_rules`: [priority list, tiebreak text].
std::string cmd_get_keeper_rules(SettingsStore& settings);
// `set_keeper_rules` {"priority", "tiebreak"}: stores both unchanged, saves; null.
Result<std::string> cmd_set_keeper_rules(SettingsStore& settings, const CommandArgs& args);

// `platform_info`: {"sep":"/","os":"linux","version":VORLISK_VERSION,"trash":"Trash",
// "file_manager":"Files","keys":{"ctrl":"Ctrl","alt":"Alt","shift":"Shift","super":"Super"}}:
// the words the pages use for this desktop.
std::string cmd_platform_info();
// `is_elevated`: true or false.
std::string cmd_is_elevated(bool elevated);
// `helper_running`: whether a helper listens on its socket (connected to for a
// moment; nothing is sent to it). A stale socket file is no helper.
std::string cmd_helper_running();
// `list_volumes`: the array of VolumeRow objects
// {root, label, fs, ntfs, remote, unc, capacity, free}; a mapped NTFS drive's
// capacity and free bytes are read from the volume.
std::string cmd_list_volumes(const VolumeAccess& volumes);
// `cloud_offline` {"roots"}: the roots that cannot be listed now, in request order.
Result<std::string> cmd_cloud_offline(const FileAccess& files, const CommandArgs& args);

// The shell's commands: the above, plus full_disk_access (true), and
// open_fda_settings and pick_folder (null) where this platform has nothing to
// open; open_path and reveal_path (open_commands.h); check_update and
// install_update (update_commands.h).
void register_shell_commands(CommandTable& table);

}  // namespace vorlisk
