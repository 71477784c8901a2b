// The command table: every command the pages can call, by name, with its run mode
// and its body. The names and their order are declared once, by the dispatcher
// (shell/dispatcher.h, make_command_table); each area fills in the bodies of its
// own commands by name.
//
// Adding an area's commands:
//   1. put them in src/<area>/commands/<area>_commands.{h,cpp} (vorlisk_area builds
//      that folder as the target vorlisk_<area>_commands, above vorlisk_app), with
//        void register_<area>_commands(CommandTable& table);
//      which calls table.add("<name>", body) for each of its commands;
//   2. call it in src/main/program_commands.cpp and name the target in
//      src/main/CMakeLists.txt.
// A body reads its arguments through ArgReader (json/arg_reader.h) and answers
// JSON text or an error text; it may throw, the dispatcher turns that into an
// error reply.
//
// Registering a name that is not declared, or one that already has a body, is a
// mistake of the build: the table records it in problems() (tests check that the
// program's table has none) and keeps the first body.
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
  CommandBody body = nullptr;  // nullptr: not part of this build
};

class CommandTable {
 public:
  // The declared commands, in order, without bodies (bodies given are dropped).
  explicit CommandTable(std::span<const CommandSpec> declared);

  // Gives the command `name` its body; a problem when the name is not declared
  // or already has one.
  void add(std::string_view name, CommandBody body);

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
