// The desktop layer (GTK, WebKitGTK, AppIndicator, the session bus's file
// manager) is a shared module next to the executable, loaded by the desktop role
// alone, so that the console modes and the helper service never map a desktop
// library. The module exports one C entry, DESKTOP_MODULE_ENTRY, that answers its
// table of functions; the table's first member is the interface version it was
// built for, which the loader compares with its own before it uses anything else.
//
// The module carries no program library of its own: it is the layer behind
// platform/desktop.h and platform/file_manager.h, and it calls back into the
// program only through what it is handed (DesktopSetup's callbacks). Both sides
// come from one build, so the C++ types of those headers are shared as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/desktop.h"
#include "platform/file_manager.h"

namespace vorlisk {

// Raised whenever DesktopModule or a type it passes (platform/desktop.h,
// platform/file_manager.h) changes its layout or meaning.
inline constexpr uint32_t DESKTOP_MODULE_INTERFACE = 2;
inline constexpr const char* DESKTOP_MODULE_FILE = "vorlisk-desktop.so";
inline constexpr const char* DESKTOP_MODULE_ENTRY = "vorlisk_desktop_module";

struct DesktopModule {
  // First in every version, so that a module of another version can be told.
  uint32_t interface_version = 0;
  // The windows, tray and shortcut; an error when no display can be opened.
  Result<std::unique_ptr<DesktopFramework>> (*create_framework)(DesktopSetup setup) = nullptr;
  // The file manager on the session bus; lives as long as the process.
  FileManagerBus* (*file_manager)() = nullptr;
};

using DesktopModuleEntry = const DesktopModule* (*)();

// Opens the module at `path` and checks its entry and interface version. A
// module once opened stays for the life of the process (its libraries may have
// started threads). Errors: "cannot load {dlopen's text}", "{path} has no entry
// vorlisk_desktop_module", "{path} is built for desktop interface {n}, this
// program for {m}".
Result<const DesktopModule*> load_desktop_module(const std::string& path);

// DESKTOP_MODULE_FILE in the folder of the running executable.
Result<std::string> desktop_module_path();

// The module next to the running executable, loaded on the first call; every
// later call answers the same.
Result<const DesktopModule*> desktop_module();

}  // namespace vorlisk
