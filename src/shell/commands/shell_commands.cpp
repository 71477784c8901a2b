// Bodies of the shell's commands. The settings writers all run on the main
// thread, so the copy-change-replace of the exclude list never interleaves with
// another writer.
#include "shell/commands/shell_commands.h"

#include <algorithm>

#include "common/path_check.h"
#include "common/path_style.h"
#include "common/version.h"
#include "index/marks.h"
#include "json/json_writer.h"
#include "mft/ntfs_space.h"
#include "platform/file_access.h"
#include "platform/file_attributes.h"
#include "platform/helper_socket.h"
#include "platform/platform_info.h"
#include "platform/volume_access.h"
#include "platform/volumes_list.h"
#include "app/runtime.h"
#include "settings/settings_store.h"
#include "shell/commands/open_commands.h"
#include "shell/commands/update_commands.h"
#include "text/text.h"

namespace vorlisk {
namespace {

std::string string_array(const std::vector<std::string>& items) {
  std::string out;
  JsonArrayWriter array(out);
  for (const auto& item : items) append_json_string(array.next(), item);
  array.end();
  return out;
}

}  // namespace

// Changes the settings in memory, then the file, then the marks of every index. A failed save does
// not stop the marking: the new list holds in memory, so the indexes must follow it, and the error
// is returned at the end.
Status apply_excludes(AppState& state, SettingsStore& settings, std::vector<std::string> excludes) {
  settings.replace_excludes(std::move(excludes));
  // Saved before the volumes lock is taken, so that a slow disk does not hold up those who wait
  // for the volumes.
  Status saved = settings.save();
  auto volumes = state.volumes.lock();
  // The list read back under the volumes lock (settings under volumes, the one
  // allowed order) is the one every index is marked from.
  const std::vector<std::string> current = settings.read_excludes();
  for (auto& [vol, index] : *volumes) remark_index(index, current);
  state.areas.locations_changed();
  return saved;
}

std::string normalize_exclude(std::string_view term) {
  std::string_view trimmed = trim_white_space(term);
  // An exclude may name a folder of either path style. A POSIX path keeps its
  // case and any trailing backslash, since names there are bytes; a Windows
  // path is stored in its full lower case, the folding its marking uses.
  const PathStyle style = PathStyle::of_root(trimmed);
  // The style decides which characters count as separators, so it has to be known before the end
  // is trimmed.
  const std::string_view bare = style.trim_trailing_separators(trimmed);
  return style.is_posix() ? std::string(bare) : to_lower_full(bare);
}

std::string cmd_list_excludes(SettingsStore& settings) { return string_array(settings.read_excludes()); }

Result<std::string> cmd_add_exclude(AppState& state, SettingsStore& settings, const CommandArgs& args) {
  ArgReader reader("add_exclude", args);
  const std::string term = reader.path("term");
  if (auto err = reader.error()) return *err;
  std::string normalized = normalize_exclude(term);
  // A term of nothing but white space passes the reader's checks at most as far as this; an empty
  // exclude is not stored.
  if (normalized.empty()) return make_error("empty exclude");
  std::vector<std::string> list = settings.read_excludes();
  // Compared after normalizing, so adding "C:\Temp" when "c:\temp" is listed answers the list as
  // it is, with no save and no marking.
  if (std::find(list.begin(), list.end(), normalized) != list.end()) return string_array(list);
  list.push_back(std::move(normalized));
  // The list is passed as a copy because the reply below still needs it. On a failed save the page
  // gets the error, though the exclude is already in force in memory.
  if (Status saved = apply_excludes(state, settings, list); !saved) return std::move(saved).take_error();
  return string_array(list);
}

// Takes the term exactly as listed, without normalize_exclude: "C:\Temp" does not remove a stored
// "c:\temp". The page should send back a string that list_excludes gave it.
Result<std::string> cmd_remove_exclude(AppState& state, SettingsStore& settings, const CommandArgs& args) {
  ArgReader reader("remove_exclude", args);
  const std::string term = reader.text("term");
  if (auto err = reader.error()) return *err;
  std::vector<std::string> list = settings.read_excludes();
  // Erases every equal entry. A term that is not listed changes nothing, yet the list is still
  // saved and the indexes are marked again.
  std::erase(list, term);
  if (Status saved = apply_excludes(state, settings, list); !saved) return std::move(saved).take_error();
  return string_array(list);
}

// Answers an array of two, the priority list and then the tiebreak, such as [["a","b"],"c"]. Both
// come from one read(), so they belong to the same change.
std::string cmd_get_keeper_rules(SettingsStore& store) {
  Settings settings = store.read();
  std::string out;
  JsonArrayWriter array(out);
  // Appended as it stands, since string_array already gives JSON; append_json_string would turn
  // the list into one quoted string.
  array.next().append(string_array(settings.keeper_priority));
  append_json_string(array.next(), settings.keeper_tiebreak);
  array.end();
  return out;
}

Result<std::string> cmd_set_keeper_rules(SettingsStore& settings, const CommandArgs& args) {
  ArgReader reader("set_keeper_rules", args);
  std::vector<std::string> priority = reader.text_list("priority");
  std::string tiebreak = reader.text("tiebreak");
  // Both arguments are read before the check, so a bad tiebreak cannot leave a new priority
  // behind.
  if (auto err = reader.error()) return *err;
  // The rules stay changed in memory even when the save below fails and its error is the reply.
  settings.replace_keeper_rules(std::move(priority), std::move(tiebreak));
  if (Status saved = settings.save(); !saved) return std::move(saved).take_error();
  return std::string("null");
}

std::string cmd_platform_info() {
  PlatformInfo info = platform_info();
  std::string out;
  JsonObjectWriter obj(out);
  write_string_field(obj, "sep", info.separator);
  write_string_field(obj, "os", info.os);
  write_string_field(obj, "version", VORLISK_VERSION);
  write_string_field(obj, "trash", info.trash);
  write_string_field(obj, "file_manager", info.file_manager);
  {
    // Writes into the same text as `obj`, so this inner object must be ended before `obj` gets
    // another field or is ended itself.
    JsonObjectWriter keys(write_field_key(obj, "keys"));
    write_string_field(keys, "ctrl", info.keys.ctrl);
    write_string_field(keys, "alt", info.keys.alt);
    write_string_field(keys, "shift", info.keys.shift);
    write_string_field(keys, "super", info.keys.super);
    end_json_object(keys);
  }
  end_json_object(obj);
  return out;
}

// The reply is JSON text, hence the words instead of a bool.
std::string cmd_is_elevated(bool elevated) { return elevated ? "true" : "false"; }

std::string cmd_helper_running() {
  return helper_socket_answers(default_helper_endpoint()) ? "true" : "false";
}

std::string cmd_list_volumes(const VolumeAccess& volumes) {
  std::string out;
  JsonArrayWriter array(out);
  // The function passed in is the one list_volumes may use to measure NTFS space.
  for (const VolumeRow& row : volumes.list_volumes(mapped_ntfs_space)) {
    JsonObjectWriter obj(array.next());
    write_string_field(obj, "root", row.root);
    write_string_field(obj, "label", row.label);
    write_string_field(obj, "fs", row.fs);
    write_bool_field(obj, "ntfs", row.ntfs);
    write_bool_field(obj, "remote", row.remote);
    write_opt_string_field(obj, "unc", row.unc ? std::optional<std::string_view>(*row.unc) : std::nullopt);
    // Capacity, free and used come from one optional value, so a row has all three or none.
    write_opt_u64_field(obj, "capacity", row.space ? std::optional<uint64_t>(row.space->capacity) : std::nullopt);
    write_opt_u64_field(obj, "free", row.space ? std::optional<uint64_t>(row.space->free) : std::nullopt);
    write_opt_u64_field(obj, "used", row.space ? std::optional<uint64_t>(row.space->used) : std::nullopt);
    end_json_object(obj);
  }
  array.end();
  return out;
}

// Answers those of the given roots that cannot be listed now, in the order given and with repeats
// kept.
Result<std::string> cmd_cloud_offline(const FileAccess& files, const CommandArgs& args) {
  ArgReader reader("cloud_offline", args);
  std::vector<std::string> roots = reader.text_list("roots");
  if (auto err = reader.error()) return *err;
  // All roots are checked before any folder is touched, so one bad argument refuses the whole
  // command.
  for (const std::string& root : roots) {
    if (Status plain = check_path_argument(root); !plain) return std::move(plain).take_error();
  }
  // A root that is no absolute path of this machine names no folder that can be
  // listed (the system would look for it in the working folder).
  std::vector<std::string> offline;
  // The path test comes first and, when it fails, folder_listable is not asked. Each offline root
  // is moved out of `roots`, which must not be read after this loop.
  for (auto& root : roots)
    if (!is_system_path(root) || !files.folder_listable(root)) offline.push_back(std::move(root));
  return string_array(offline);
}

// Binds each command name to its handler and picks from the application handle just the parts that
// handler needs, so the handlers can be called without a whole application.
void register_shell_commands(CommandTable& table) {
  using Args = const CommandArgs&;
  table.add({"list_volumes", RunMode::Main,
             [](const AppHandle& app, Args) -> CommandReply { return cmd_list_volumes(app.platform().volumes()); }});
  table.add({"is_elevated", RunMode::Main,
             [](const AppHandle& app, Args) -> CommandReply { return cmd_is_elevated(app.is_elevated()); }});
  table.add({"helper_running", RunMode::Main, [](const AppHandle&, Args) -> CommandReply { return cmd_helper_running(); }});
  table.add({"cloud_offline", RunMode::Main,
             [](const AppHandle& app, Args a) { return cmd_cloud_offline(app.platform().files(), a); }});
  table.add({"platform_info", RunMode::Main, [](const AppHandle&, Args) -> CommandReply { return cmd_platform_info(); }});
  // This and the two commands after it answer with a constant and look nothing up.
  table.add({"full_disk_access", RunMode::Main,
             [](const AppHandle&, Args) -> CommandReply { return std::string("true"); }});
  table.add({"open_fda_settings", RunMode::Main,
             [](const AppHandle&, Args) -> CommandReply { return std::string("null"); }});
  // The one command registered here to run as a task and not on the main thread.
  table.add({"pick_folder", RunMode::Task, [](const AppHandle&, Args) -> CommandReply { return std::string("null"); }});
  table.add({"list_excludes", RunMode::Main,
             [](const AppHandle& app, Args) -> CommandReply { return cmd_list_excludes(app.settings()); }});
  table.add({"add_exclude", RunMode::Main,
             [](const AppHandle& app, Args a) { return cmd_add_exclude(app.state(), app.settings(), a); }});
  table.add({"remove_exclude", RunMode::Main,
             [](const AppHandle& app, Args a) { return cmd_remove_exclude(app.state(), app.settings(), a); }});
  table.add({"get_keeper_rules", RunMode::Main,
             [](const AppHandle& app, Args) -> CommandReply { return cmd_get_keeper_rules(app.settings()); }});
  table.add({"set_keeper_rules", RunMode::Main,
             [](const AppHandle& app, Args a) { return cmd_set_keeper_rules(app.settings(), a); }});
  // The open and update commands go into the same table, so one call to this function registers
  // all three groups.
  register_open_commands(table);
  register_update_commands(table);
}

}  // namespace vorlisk
