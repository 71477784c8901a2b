// The desktop module's one exported symbol. Every other symbol of the module is
// local to it (desktop_module.map), so create_desktop_framework and
// session_file_manager below are the GTK layer's and the GIO file manager's
// own, never the executable's functions of the same names that load this
// module and forward to it.
#include "platform/desktop_module.h"

namespace {

const vorlisk::DesktopModule MODULE = {
    vorlisk::DESKTOP_MODULE_INTERFACE,
    [](vorlisk::DesktopSetup setup) { return vorlisk::create_desktop_framework(std::move(setup)); },
    [] { return &vorlisk::session_file_manager(); },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vorlisk::DesktopModule* vorlisk_desktop_module() {
  return &MODULE;
}
