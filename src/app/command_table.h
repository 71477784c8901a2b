// The command table: every command the pages can call, by name, with its run mode
// and its body. Each area registers its own rows, name, mode and body together;
// the program's table is every area's rows (main/program_commands.cpp).
//
// Adding a command:
//   1. write its body in src/<area>/commands/ and add its row beside the area's
//      others in register_<area>_commands:
//        table.add({"list_dir", RunMode::Task, cmd_list_dir});
//   2. add the name and mode to the program's command list in
//      tests/main/dispatcher_test.cpp.
// Adding an area's commands: put them in src/<area>/commands/<area>_commands.{h,cpp}
// (vorlisk_area builds that folder as the target vorlisk_<area>_commands, above
// vorlisk_app), with
//   void register_<area>_commands(CommandTable& table);
// then call it in src/main/program_commands.cpp and name the target in
// src/main/CMakeLists.txt.
// A body reads its arguments through ArgReader (json/arg_reader.h) and answers
// JSON text or an error text; it may throw, the dispatcher (app/dispatcher.h)
// turns that into an error reply.
//
// Registering a name twice, or a row without a body, is a mistake of the build:
// the table records it in problems() (tests check that the program's table has
// none) and keeps the first row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

// JSON text of the reply value, or the error text.
using CommandReply = Result<std::string>;

enum class RunMode : uint8_t {
  Main,  // synchronously on the dispatcher's thread
  Task,  // as a task on the runtime's workers
};

using CommandBody = CommandReply (*)(const AppHandle& app, const CommandArgs& args);

struct CommandSpec {
  std::string_view name;  // static text
  RunMode mode = RunMode::Main;
  CommandBody body = nullptr;
};

class CommandTable {
 public:
  // Adds one command, in registration order; a problem when its name is taken
  // or it has no body.
  void add(const CommandSpec& spec);

  std::span<const CommandSpec> specs() const { return specs_; }
  // The command of that exact name (byte for byte), or nullptr.
  const CommandSpec* find(std::string_view name) const;
  // Every mistaken registration, in the order they were made.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<CommandSpec> specs_;
  std::vector<std::string> problems_;
};

}  // namespace vorlisk
