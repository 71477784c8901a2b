// The drive and folder scans: turn a drive letter or a typed folder path into a
// finished VolumeIndex. A drive goes along a fixed order of fallbacks: read the
// $MFT; if that fails, enumerate the change journal; if the volume cannot be
// opened at all, ask the helper service; when everything else failed, walk its
// folders. A folder is always walked. Each fallback writes its line to the
// platform's lines.
//
// Everything a scan uses of the system goes through the environment's platform:
// the volume and its journal, the helper's socket, the folder listing and the
// mount table. The $MFT reader, the journal enumeration, the helper handshake and
// the walk are the program's own code on top of it, so tests run the order by
// faking the platform below them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/clock.h"
#include "platform/helper_socket.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "walk/folder_walk.h"

namespace vorlisk {

struct ScanEnvironment {
  std::shared_ptr<const Platform> platform = real_platform();  // null: the real one
  ExcludeReader excludes;  // the exclude list the index is marked from; none: no excludes
  std::shared_ptr<const Clock> clock = real_clock();  // times the scan, dates a walk; null: the real one
  // A scan the user asked for and waits on walks at the caller's priority; the
  // program's own refreshes walk in background mode.
  WalkPriority walk_priority = WalkPriority::background;
};

// An environment of `platform`, marking from `excludes`, timed by `clock`.
inline ScanEnvironment scan_environment(std::shared_ptr<const Platform> platform, ExcludeReader excludes = {},
                                        std::shared_ptr<const Clock> clock = real_clock()) {
  ScanEnvironment env;
  env.platform = std::move(platform);
  env.excludes = std::move(excludes);
  env.clock = std::move(clock);
  return env;
}

// The same for a scan the user asked for and waits on (WalkPriority::waited_on).
inline ScanEnvironment waited_scan_environment(std::shared_ptr<const Platform> platform, ExcludeReader excludes = {},
                                               std::shared_ptr<const Clock> clock = real_clock()) {
  ScanEnvironment env = scan_environment(std::move(platform), std::move(excludes), std::move(clock));
  env.walk_priority = WalkPriority::waited_on;
  return env;
}

// Scans drive `letter` (root "{letter}:", the character as passed, so one that
// names no volume goes down the whole fallback order) along the fallback order. The index is
// labelled "MFT", "USN", the helper's "MFT"/"USN" (any other reported method gives
// "SVC"), or "WALK". A direct read or a helper scan sets `journal` (when known)
// and `usn_cursor` to its next USN; a walk keeps neither. Errors only when the
// final walk fails: mapped_drive_message for a mapped network drive, else the
// walk's text. Blocking; uses the caller's thread (and the walk's workers).
Result<VolumeIndex> scan_drive_index(char32_t letter, ScanProgress& progress, const ScanEnvironment& env = {});

// Scans the folder `path` (root: normalize_scan_path): read from its device as
// root on an ext2/3/4 file system (ext4/ext4_scan.h, labelled "EXT4"; a failed
// read writes its line and walks), for an account that is not root read so by
// the helper service when one serves it (the helper's "EXT4", holding what
// this account could list; a failed read writes its line and walks), else
// walked ("WALK"). Errors: "empty path",
// mapped_drive_message when the root starts with the letter of a mapped network
// drive (the network path continued with the rest of the root), else the walk's
// text.
Result<VolumeIndex> scan_folder_index(std::string_view path, ScanProgress& progress,
                                      const ScanEnvironment& env = {});

// "MAPPED|{path}|{letter}: is a network drive mapped to {path}. When Vorlisk runs
// as administrator, Windows hides per-user drive mappings from it — scan the
// network path instead."
std::string mapped_drive_message(char32_t letter, std::string_view network_path);

}  // namespace vorlisk
