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
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

struct TrashedItem {
  std::string trash_dir;  // the trash folder used (holding files/ and info/)
  std::string name;       // the item's name in files/ (its info file is info/<name>.trashinfo)
};

// An item chosen for the trash, as the caller checked it.
struct TrashRequest {
  // The item: an absolute path of this machine with no symbolic link, "." or
  // ".." on the way below `location` (a final link is moved itself).
  std::string path;
  // The folder the item lies in as checked (a scanned location's root, with no
  // symbolic link on its way): the item is reached from there one folder at a
  // time without following any link, so a folder swapped for a link since the
  // check leaves the item in place.
  std::string location;
  // What the caller's record holds the item for: a folder (true), a file or a
  // link (false); none when it holds no record.
  std::optional<bool> folder;
};

// Moves the item of `item`. A mount point, a folder holding a mount point
// anywhere below it, a device, a socket and a FIFO are never moved, nor an item
// that is not what its record holds, nor one whose folder left the location;
// all of that is checked on the item's folder descriptor right before the move,
// the move goes through that descriptor, and the info file names the path the
// folder has at the moment of the move. An item that changed while it was
// moved (another file took its name) is put back. Errors name the path as
// given and the reason.
Result<TrashedItem> move_to_trash(const TrashRequest& item);

// The same for `path` (an absolute path of this machine; its folder resolved
// through links first, a final symbolic link is moved itself, not followed).
Result<TrashedItem> move_to_trash(const std::string& path);

// The Path= value: every byte other than ASCII letters, digits, "-", ".", "_",
// "~" and "/" as %XX (upper-case hex).
std::string trash_percent_encode(std::string_view path);

// "[Trash Info]\nPath={encoded}\nDeletionDate={YYYY-MM-DDThh:mm:ss}\n", the time
// in local time.
std::string trashinfo_text(std::string_view encoded_path, std::time_t deleted_at);

}  // namespace vorlisk
