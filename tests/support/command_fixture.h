// A command table holding the commands of the given areas, for tests that call
// commands through the dispatcher.
#pragma once

#include <initializer_list>

#include "app/command_table.h"
#include "app/dispatcher.h"

namespace vorlisk::testing {

using RegisterFn = void (*)(CommandTable&);

inline CommandTable table_with(std::initializer_list<RegisterFn> registrations) {
  CommandTable table;
  for (RegisterFn add : registrations) add(table);
  return table;
}

}  // namespace vorlisk::testing
