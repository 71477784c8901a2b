/*
 * Keeps rows in registration order and finds them by a linear search; add looks the name up first,
 * so a taken name is reported as such even without a body.
 */
#include "app/command_table.h"

#include <fmt/format.h>

namespace vorlisk {

void CommandTable::add(const CommandSpec& spec) {
  if (find(spec.name)) {
    problems_.push_back(fmt::format("command {} registered twice", spec.name));
  } else if (!spec.body) {
    problems_.push_back(fmt::format("command {} registered without a body", spec.name));
  } else {
    specs_.push_back(spec);
  }
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const CommandSpec& spec : specs_)
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace vorlisk
