#include "shell/commands/open_commands.h"

#include "app/runtime.h"
#include "shell/open_reveal.h"

namespace vorlisk {
namespace {

CommandReply cmd_open_path(const AppHandle& app, const CommandArgs& args) {
  auto path = ArgReader("open_path", args).path("path");
  if (!path) return std::move(path).take_error();
  if (Status s = open_path(*path, app.process_starter()); !s) return std::move(s).take_error();
  return std::string("null");
}

CommandReply cmd_reveal_path(const AppHandle& app, const CommandArgs& args) {
  auto path = ArgReader("reveal_path", args).path("path");
  if (!path) return std::move(path).take_error();
  if (Status s = reveal_path(*path, app.process_starter(), app.file_manager()); !s) return std::move(s).take_error();
  return std::string("null");
}

}  // namespace

void register_open_commands(CommandTable& table) {
  table.add({"open_path", RunMode::Main, cmd_open_path});
  table.add({"reveal_path", RunMode::Main, cmd_reveal_path});
}

}  // namespace vorlisk
