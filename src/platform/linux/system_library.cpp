#include "platform/system_library.h"

#include <dlfcn.h>

#include <string>

namespace vorlisk {

Result<void*> system_library_symbol(const char* soname, const char* symbol) {
  // RTLD_NOLOAD first: a library already open (by an earlier call, or by
  // another library that needs it) is taken as it is, without the search.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return make_error(std::string("cannot load ") + (why ? why : soname));
  }
  // Never dlclose'd: the callers keep the addresses for the life of the process.
  void* address = ::dlsym(handle, symbol);
  if (!address) return make_error(std::string(soname) + " has no function " + symbol);
  return address;
}

}  // namespace vorlisk
