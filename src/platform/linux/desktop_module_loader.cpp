// The program's side of the desktop module: dlopen of the module next to the
// executable, its entry checked before anything of it is used, and the
// functions of platform/desktop.h and platform/file_manager.h answered through
// it. Nothing here links a desktop library; only opening the module maps them,
// and only the desktop role (or a reveal) asks for it.
#include "platform/desktop_module.h"

#include <cstdlib>
#include <string>

#include "platform/module_loader.h"
#include "platform/process_start.h"

namespace vorlisk {
namespace {

// The reveal's file manager when asked before (or without) the desktop role:
// the module is opened on the first call.
class ModuleFileManager final : public FileManagerBus {
 public:
  Status show_items(const std::vector<std::string>& uris) override {
    Result<const DesktopModule*> module = desktop_module();
    if (!module) return make_error("no file manager: " + module.error());
    return (*module)->file_manager()->show_items(uris);
  }
};

}  // namespace

Result<const DesktopModule*> load_desktop_module(const std::string& path) {
  Result<const DesktopModule*> module =
      load_module_table<DesktopModule>(path, DESKTOP_MODULE_ENTRY, "desktop", DESKTOP_MODULE_INTERFACE);
  if (module && (!(*module)->create_framework || !(*module)->file_manager))
    return make_error(path + " has no entry " + DESKTOP_MODULE_ENTRY);
  return module;
}

Result<std::string> desktop_module_path() { return beside_executable(DESKTOP_MODULE_FILE); }

Result<const DesktopModule*> desktop_module() {
  static const Result<const DesktopModule*> loaded = []() -> Result<const DesktopModule*> {
    Result<std::string> path = desktop_module_path();
    if (!path) return make_error("cannot find the desktop module: " + path.error());
    return load_desktop_module(*path);
  }();
  return loaded;
}

bool desktop_display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

Result<std::unique_ptr<DesktopFramework>> create_desktop_framework(DesktopSetup setup) {
  Result<const DesktopModule*> module = desktop_module();
  if (!module) return std::move(module).take_error();
  return (*module)->create_framework(std::move(setup));
}

FileManagerBus& session_file_manager() {
  static ModuleFileManager bus;
  return bus;
}

}  // namespace vorlisk
