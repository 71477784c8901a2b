// Libraries of the system that only some modes use (the page decoder of the
// desktop role, the updater's signature check, the archive reader of office
// documents) are opened the first time one of their functions is asked for, by
// their soname, instead of being linked: a console mode that never asks maps
// none of them. A library stays open for the life of the process.
#pragma once

#include <utility>

#include "common/result.h"

namespace vorlisk {

// The address of function `symbol` of library `soname` (opened on the first
// call, then kept). Errors: "cannot load {the loader's text}", "{soname} has
// no function {symbol}". Safe from several threads at once.
Result<void*> system_library_symbol(const char* soname, const char* symbol);

// The same, as a pointer of the function's own type (F from the library's
// header, as in decltype(function)).
template <class F>
Result<F*> system_library_function(const char* soname, const char* symbol) {
  Result<void*> address = system_library_symbol(soname, symbol);
  if (!address) return std::move(address).take_error();
  return reinterpret_cast<F*>(*address);
}

}  // namespace vorlisk
