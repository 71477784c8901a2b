// Stand-ins for the desktop module that the program must refuse: built for
// another interface version, or (WITHOUT_ENTRY) without the entry at all.
#include "platform/desktop_module.h"

#ifdef WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) int vorlisk_desktop_module_of_no_kind() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) const vorlisk::DesktopModule* vorlisk_desktop_module() {
  static const vorlisk::DesktopModule other{vorlisk::DESKTOP_MODULE_INTERFACE + 1, nullptr, nullptr};
  return &other;
}
#endif
