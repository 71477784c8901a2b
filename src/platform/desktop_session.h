// The user's desktop session: its file manager on the session bus and its
// Trash. LinuxDesktopSession is the real one; a test fakes this interface
// alone (a recording file manager, a Trash that refuses).
//
// Every member may be called from many threads at once.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/file_manager.h"
#include "platform/trash.h"

namespace vorlisk {

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  // The desktop's file manager (platform/file_manager.h).
  virtual FileManagerBus& file_manager() const = 0;
  // Sends an item to the Trash (platform/trash.h).
  virtual Result<TrashedItem> move_to_trash(const TrashRequest& item) const = 0;
};

class LinuxDesktopSession : public DesktopSession {
 public:
  FileManagerBus& file_manager() const override;
  Result<TrashedItem> move_to_trash(const TrashRequest& item) const override;
};

}  // namespace vorlisk
