// The one way the program opens a shared module of its own (the desktop and the
// HTTP module): dlopen of the file, its one C entry looked up and called, and
// the table it answers checked for the interface version this program was
// built for before anything else of it is used. A module once opened stays
// for the life of the process: the libraries it brings may start threads and
// handlers that would be left running unloaded code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

// Opens the module at `path` (its own symbols kept to itself) and answers the
// address of its entry `entry`. Errors: "cannot load {dlopen's text}",
// "{path} has no entry {entry}".
Result<void*> open_module_entry(const std::string& path, const char* entry);

// The table that the entry `entry` of the module at `path` answers, once its
// first member, `interface_version`, is `version`. Errors: those of
// open_module_entry, "{path} has no entry {entry}" for an entry that answers no
// table, "{path} is built for {interface} interface {n}, this program for
// {version}".
template <class Table>
Result<const Table*> load_module_table(const std::string& path, const char* entry, std::string_view interface,
                                       uint32_t version) {
  Result<void*> address = open_module_entry(path, entry);
  if (!address) return std::move(address).take_error();
  using Entry = const Table* (*)();
  const Table* table = reinterpret_cast<Entry>(*address)();
  if (!table) return make_error(path + " has no entry " + entry);
  if (table->interface_version != version) {
    return make_error(path + " is built for " + std::string(interface) + " interface " +
                      std::to_string(table->interface_version) + ", this program for " + std::to_string(version));
  }
  return table;
}

}  // namespace vorlisk
