// The desktop's file manager, reached over the session bus: the one call that
// shows items selected in their folders. Reveal uses it and opens the parent
// folder instead when it fails (no session bus, no file manager on it).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

class FileManagerBus {
 public:
  virtual ~FileManagerBus() = default;
  // Asks the file manager to show `uris` (file:// URIs) selected. Answers once
  // the file manager has accepted the call, or why no file manager took it.
  virtual Status show_items(const std::vector<std::string>& uris) = 0;
};

// org.freedesktop.FileManager1.ShowItems on the session bus, with a few seconds'
// limit for the answer.
FileManagerBus& session_file_manager();

}  // namespace vorlisk
