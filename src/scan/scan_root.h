// The small routines of the scans around a root: the root text of a folder index
// from what the user typed, the network path behind a mapped network drive, and
// the capacity and free space of the volume that holds a root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/file_access.h"
#include "platform/volume_access.h"

namespace vorlisk {

// trim_typed_path (text/text.h): "C:\" gives "C:", " D:\Data\ " gives
// "D:\Data", "/srv/x/" gives "/srv/x" but "/srv/x " and "/srv/x\" stay as
// typed (POSIX names may end so), "/" stays "/". "empty path" when nothing is
// left (a lone "\" included).
Result<std::string> normalize_scan_path(std::string_view path);

// The root of a folder location from what the user typed: refused with
// NUL_IN_PATH_TEXT when it holds a NUL, then normalize_scan_path, and a POSIX
// root made canonical through the platform (so "/x/a/../b", "/x//b" and a link
// to /x/b are all "/x/b"; an item that cannot be resolved is refused with the
// platform's "cannot access ..." text). Windows roots stay as normalised.
// "~" and "~/..." stand for `home` (the account's HOME; refused without one); a
// relative path (neither POSIX-absolute nor a drive "C:..." nor a share
// "\\srv\share") is refused with "{typed}: not an absolute path".
Result<std::string> folder_scan_root(std::string_view typed, const FileAccess& files,
                                     const std::optional<std::string>& home = std::nullopt);

// The network path behind drive `letter` when the drive is mapped onto a network
// mount ("\\srv\share"), or nothing.
std::optional<std::string> network_drive_target(const VolumeAccess& volumes, char32_t letter);

// (capacity, free) bytes of the volume that holds index root `root`, free
// counting every free byte of the volume. The root is asked for followed by one
// separator of its style (C: as C:\, D:\Data as D:\Data\, /srv as /srv/): a
// Windows root on a drive letter answers from that mapped drive (its mount,
// else the NTFS volume's own bitmap), every other root from the file system
// holding the path. Nothing when that fails or reports a capacity of 0.
std::optional<DiskSpace> disk_space(const VolumeAccess& volumes, std::string_view root);

}  // namespace vorlisk
