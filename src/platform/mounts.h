// Network mounts of the mount table: the stand-in for the mapped network drives
// of the home platform. A drive letter counts as a mapped network drive when the
// path that the drive map (platform/volume.h) gives it lies on a network mount
// (nfs, cifs, sshfs, ...); its network path is the mount's source in the
// program's network-path form ("\\server\share\below").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes_list.h"

namespace vorlisk {

// The parsed mount table of this machine (/proc/self/mounts); empty when it
// cannot be read.
std::vector<MountEntry> read_mount_table();

// A mount table field with the kernel's octal escapes ("\040" for a blank,
// "\011", "\012", "\134") decoded.
std::string unescape_mount_field(std::string_view field);

// Every mount point of a /proc/self/mountinfo text (its fifth field, decoded),
// pseudo file systems and repeated mount points included, in table order.
std::vector<std::string> parse_mount_points(std::string_view mountinfo);

// The mount points of this process's mount namespace (/proc/self/mountinfo);
// empty when it cannot be read.
std::vector<std::string> read_mount_points();

// The first of `mount_points` that lies strictly below the folder `path`
// (whole components: "/a" holds "/a/b", never "/ab"), or nothing.
std::optional<std::string> mount_point_below(const std::vector<std::string>& mount_points, std::string_view path);

// The mount that holds `path` (the longest mount point equal to it or a parent
// folder of it), with the part of `path` below the mount point ("" or "/sub/x").
struct MountMatch {
  MountEntry mount;
  std::string below;
};
std::optional<MountMatch> mount_of_path(const std::vector<MountEntry>& mounts, std::string_view path);

// A network mount's source as a network path: "//srv/share" (cifs, smb) gives
// "\\srv\share"; "srv:/export/x" (nfs) and "user@srv:/x" (sshfs) give
// "\\srv\export\x" and "\\srv\x". Nothing for a source of another form.
std::optional<std::string> network_path_of_source(std::string_view source);

// The network path behind a drive whose mapped path is `mapped_path`, given the
// mount table: the source of the network mount that holds it followed by the rest
// of the path, or nothing (no such mount, not a network mount, or a result that
// does not start with two backslashes).
std::optional<std::string> network_target_of(std::string_view mapped_path,
                                             const std::vector<MountEntry>& mounts);

}  // namespace vorlisk
