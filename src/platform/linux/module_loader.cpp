#include "platform/module_loader.h"

#include <dlfcn.h>

namespace vorlisk {

Result<void*> open_module_entry(const std::string& path, const char* entry) {
  // RTLD_LOCAL: the symbols of the libraries the module brings stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return make_error(std::string("cannot load ") + (why ? why : path));
  }
  // Never dlclose'd (platform/module_loader.h).
  void* address = ::dlsym(handle, entry);
  if (!address) return make_error(path + " has no entry " + entry);
  return address;
}

}  // namespace vorlisk
