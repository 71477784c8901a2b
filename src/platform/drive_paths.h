// Where the files of a mapped drive are read on this machine. A drive letter is
// an NTFS device or image that the drive map names (platform/volume.h); its
// files have Windows paths ("Z:\Docs\a.txt"), which the system cannot open. When
// the drive's volume is mounted (the device itself, a loop device backed by the
// image, or an image mounted by a FUSE driver) a path of the drive is the same
// path below the mount point ("/mnt/z/Docs/a.txt"). The Linux file functions of
// this layer (opening for reading, attributes, size and time, identity, folder
// probe) take such paths and read them there, so their callers stay unaware.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/volumes_list.h"

namespace vorlisk {

// Whether `path` lies under a drive letter: a letter, ":", then nothing or a
// separator ("\" or "/").
bool is_drive_path(std::string_view path);

// The text for a drive whose volume is not mounted (or not mapped at all).
std::string drive_not_mounted_text(char letter);

// For a drive path: the path below the mount point of the drive's volume in
// `mounts` (`device`: what the drive map names for its letter, if anything), or
// the drive_not_mounted_text error. Nothing for any other path. Each name of
// the path is spelt as the mounted file system has it (drive_name_system_bytes:
// a name's "\" is part of the name, never a separator). This is the one place
// where a drive path becomes a path of this machine.
std::optional<Result<std::string>> drive_local_path(std::string_view path, const std::vector<MountEntry>& mounts,
                                                    const std::optional<std::string>& device);

// The same with this machine's drive map and mount table.
std::optional<Result<std::string>> drive_local_path(std::string_view path);

// The path the system opens for `path`: the mounted path of a drive path, the
// bytes of `path` (to_system_bytes) otherwise; the error of a drive that is not
// mounted.
Result<std::string> system_open_path(const std::string& path);

}  // namespace vorlisk
