// The desktop session of this machine: each member is the Linux mechanism of its header.
#include "platform/desktop_session.h"

namespace vorlisk {

FileManagerBus& LinuxDesktopSession::file_manager() const { return session_file_manager(); }
Result<TrashedItem> LinuxDesktopSession::move_to_trash(const TrashRequest& item) const {
  return vorlisk::move_to_trash(item);
}

}  // namespace vorlisk
