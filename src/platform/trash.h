// Sending files and folders to the trash, the stand-in for the Recycle Bin: the
// freedesktop.org Trash of the item's own file system. On the home file system
// that is $XDG_DATA_HOME/Trash (default ~/.local/share/Trash); on any other
// mount, $topdir/.Trash/$uid when the administrator made a sticky .Trash there,
// else $topdir/.Trash-$uid. The item is renamed into the trash's files/ folder
// next to an info/<name>.trashinfo file that records where it came from and
// when; names are made unique. An item is only ever renamed: never copied
// across file systems, never deleted. An item that cannot be moved stays where
// it is and the failure says why.
// The item's path is taken in their text form (text/text.h) and go to the system as bytes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

struct TrashedItem {
  std::string trash_dir;  // the trash folder used (holding files/ and info/)
  std::string name;       // the item's name in files/ (its info file is info/<name>.trashinfo)
};

// Moves the item `path` (an absolute path of this machine; a final symbolic
// link is moved itself, not followed). A mount point, a folder holding a mount
// point anywhere below it, a device, a socket and a FIFO are never moved
// (checked on the item itself right before the move).
// Errors name the path and the reason.
Result<TrashedItem> move_to_trash(const std::string& path);

// The Path= value: every byte other than ASCII letters, digits, "-", ".", "_",
// "~" and "/" as %XX (upper-case hex).
std::string trash_percent_encode(std::string_view path);

// "[Trash Info]\nPath={encoded}\nDeletionDate={YYYY-MM-DDThh:mm:ss}\n", the time
// in local time.
std::string trashinfo_text(std::string_view encoded_path, std::time_t deleted_at);

}  // namespace vorlisk
