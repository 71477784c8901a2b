#include "ext4/ext4_scan.h"

#include <algorithm>

#include "common/path_style.h"
#include "ext4/ext4_process.h"
#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

std::string joined(std::string_view root, std::string_view below) {
  std::string path(root);
  if (below.empty()) return path;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(below);
  return path;
}

// Appends `walked`, the walk of the folder that entry `folder` stands for, its
// numbers moved past every number of `list`.
void graft_walk(ScanList& list, Frn folder, Result<ScanList> walked) {
  if (!walked) return;  // an empty or refused folder: its entry stays, without contents
  Frn next = 100;
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) next = std::max(next, e.frn + 1);
  }
  const Frn shift = next - 100;
  for (const ScanSegment& segment : walked->segments()) {
    for (const ScanListEntry& e : segment.entries) {
      ScanListEntry moved = e;
      moved.frn = e.frn + shift;
      moved.parent_frn = e.parent_frn == ROOT_FRN ? folder : e.parent_frn + shift;
      (void)list.add_with(moved, [&](std::string& names) { names.append(segment.name(e)); });
    }
  }
}

}  // namespace

std::optional<Result<ScanList>> read_ext4_location(std::string_view root, ScanProgress& progress,
                                                   const Platform& platform,
                                                   const std::optional<Ext4CheckedFolder>& checked) {
  if (!PathStyle::of_root(root).is_posix() || !platform.environment().is_elevated()) return std::nullopt;
  Result<std::string> canonical = platform.files().canonical_path(std::string(root));
  if (!canonical) return std::nullopt;
  std::optional<BlockFileSystem> file_system = platform.volumes().ext_file_system(*canonical);
  if (!file_system || !file_system->device_readable) return std::nullopt;
  if (checked && checked->folder.device != file_system->device_number) {
    return Result<ScanList>(make_error(std::string(root) + " changed while it was read"));
  }
  // Delayed allocation keeps new sizes in memory until written out.
  if (Status synced = platform.volumes().sync_file_system(*canonical); !synced) return Result<ScanList>(std::move(synced).take_error());

  Ext4Source source;
  source.device = file_system->device;
  source.below = file_system->below;
  source.empty_folders = file_system->mounts_below;
  if (checked) source.top_inode = checked->folder.inode;
  source.mount_point = file_system->mount_point;
  source.mount_root = file_system->mount_root;
  const std::string base(root);
  // A mount point shows the mounted file system's top folder: its time is the
  // system's, asked here, as the reader asks the system nothing.
  for (const std::string& folder : source.empty_folders) {
    if (Result<OwnSizeAndTime> own = platform.files().read_own_size_and_time(joined(base, folder))) {
      source.empty_folder_mtimes.emplace(folder, own->mtime_ms);
    }
  }
  // A damaged volume can take down only the reader's own process, which tells
  // how far it got as it reads; the scan's cancel ends it.
  const uint64_t before = progress.entries.load(std::memory_order_relaxed);
  const SpaceBytes space = platform.volumes().disk_space(*canonical);
  Ext4ReadLimits limits = ext4_read_limits(space ? space->capacity : 0);
  limits.process.cancel = &progress.cancel;
  limits.process.on_progress = [&progress, before](uint64_t found) {
    progress.entries.store(before + found, std::memory_order_relaxed);
  };
  Result<Ext4Read> read = read_ext4_in_helper(platform, source, limits);
  if (!read) return Result<ScanList>(std::move(read).take_error());
  progress.entries.store(before + read->entries.size(), std::memory_order_relaxed);
  // The names of a hard-linked file share its inode, so the build counts it once.
  read->entries.set_inodes(read->shared_inodes);
  for (const Ext4Folder& folder : read->unread_folders) {
    graft_walk(read->entries, folder.frn,
               checked ? checked->walk_below(folder.path) : walk_tree(joined(base, folder.path), progress, platform));
  }
  if (read->entries.empty()) return Result<ScanList>(make_error("the read found nothing"));
  return Result<ScanList>(std::move(read->entries));
}

}  // namespace vorlisk
