/*
 * Turns two page commands into calls that open a path or show it in the file manager. Both read
 * their one argument first and start nothing when it is refused. A failure to open or reveal
 * becomes the command's error, and success answers the JSON text "null".
 */
#include "shell/commands/open_commands.h"

#include "app/runtime.h"
#include "shell/open_reveal.h"

namespace vorlisk {
namespace {

CommandReply cmd_open_path(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("open_path", args);
  const std::string path = reader.path("path");
  if (auto err = reader.error()) return *err;
  if (Status s = open_path(path, app.process_starter()); !s) return std::move(s).take_error();
  return std::string("null");
}

CommandReply cmd_reveal_path(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("reveal_path", args);
  const std::string path = reader.path("path");
  if (auto err = reader.error()) return *err;
  if (Status s = reveal_path(path, app.process_starter(), app.file_manager()); !s) return std::move(s).take_error();
  return std::string("null");
}

}  // namespace

void register_open_commands(CommandTable& table) {
  table.add({"open_path", RunMode::Main, cmd_open_path});
  table.add({"reveal_path", RunMode::Main, cmd_reveal_path});
}

}  // namespace vorlisk
