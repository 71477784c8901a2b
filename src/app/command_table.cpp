#include "app/command_table.h"

#include <fmt/format.h>

namespace vorlisk {

CommandTable::CommandTable(std::span<const CommandSpec> declared) {
  specs_.reserve(declared.size());
  for (const CommandSpec& spec : declared) specs_.push_back(CommandSpec{spec.name, spec.mode, nullptr});
}

void CommandTable::add(std::string_view name, CommandBody body) {
  for (CommandSpec& spec : specs_) {
    if (spec.name != name) continue;
    if (spec.body) {
      problems_.push_back(fmt::format("command {} registered twice", name));
    } else if (!body) {
      problems_.push_back(fmt::format("command {} registered without a body", name));
    } else {
      spec.body = body;
    }
    return;
  }
  problems_.push_back(fmt::format("command {} is not in the command table", name));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const CommandSpec& spec : specs_)
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace vorlisk
