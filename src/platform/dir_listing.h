// Folder listing for the folder walks: the attributes of a path and the entries
// of one folder, each with its type, sizes and last-write time, in the program's
// terms (a symbolic link is an entry with the reparse-point attribute; sizes in
// bytes; times in milliseconds since 1970 UTC; failures as SYS_ERROR_* codes).
//
// The Linux lister opens a folder relative to its parent's open descriptor where
// the walk kept one (so no full path is resolved, and a folder whose full path is
// longer than the system's path limit is listed like any other), else by its
// path; it reads the folder with getdents64 and statx()es each entry relative to
// the open folder descriptor, never following a symbolic link. A folder entry
// is a mount point when the system marks it as the root of a mount (which also
// catches a bind mount of the same file system), when its device differs from
// the listed folder's (a btrfs subvolume, which du -x leaves too), or, on a
// kernel without that mark, when its mount differs from the listed folder's. Paths that are not
// absolute POSIX paths (a Windows root such as "\\?\C:\") do not exist on this
// platform and answer SYS_ERROR_PATH_NOT_FOUND. Paths and names to open come in
// their text form (text/text.h) and go to the system as bytes; the names of a
// listing are the system's bytes.
//
// Tests wrap or replace a lister to refuse folders (the suite runs as root, which
// no permission bit stops) or to serve Windows-style trees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys_error.h"

namespace vorlisk {

// One entry of a listing. `name` holds the file system's bytes (on Linux not
// necessarily UTF-8; the walks turn them into their text form) and is valid
// only during the callback.
struct DirEntryView {
  std::string_view name;
  bool is_dir = false;       // a folder; for a symbolic link: one that points at a folder
  bool is_reparse = false;   // a symbolic link (never listed through)
  uint64_t size = 0;         // logical size in bytes (st_size)
  uint64_t alloc_size = 0;   // allocated bytes (st_blocks * 512), a folder's own too
  int64_t mtime_ms = 0;      // last write, ms since 1970 UTC, truncated toward zero
  uint64_t inode = 0;        // the file's number on its file system (0: not known)
  uint32_t links = 0;        // its count of names (hard links; 0: not known)
  // A folder on which a file system is mounted (another one, or the same one
  // bound there): a walk records it and never enters it, so that a location
  // stays on the file system of its root.
  bool mount_point = false;
};

// The attributes of a path, following a symbolic link at its end.
struct PathQuery {
  uint32_t error = 0;  // 0, or the SYS_ERROR_* code of the failed query
  bool is_dir = false;
  int os_error = 0;    // the system's own code of the failure (errno), when it gave one
  uint64_t alloc_size = 0;  // the allocated bytes of the path itself, where the lister tells them
};

using DirEntrySink = std::function<void(const DirEntryView&)>;

// A folder's own times, which tell whether its entries changed since a listing:
// its last write (an entry added, removed or renamed) and its last change of
// status, both in ms since 1970 UTC, truncated toward zero as listings are.
struct FolderTimes {
  int64_t mtime_ms = 0;
  int64_t ctime_ms = 0;
  bool mount_point = false;  // the root of a mount (DirEntryView::mount_point)
};

// A folder that a lister keeps open after listing it, so that its subfolders
// can be opened relative to it. Whoever holds the handle owns what it keeps
// open; destroying the handle closes it.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;
};

// Where one folder of a walk is: its full path (always set) and, when the walk
// still holds it, the open parent folder with the folder's name inside it.
struct FolderPlace {
  explicit FolderPlace(const std::string& full_path, const OpenFolder* open_parent = nullptr,
                       std::string_view name_in_parent = {})
      : path(full_path), parent(open_parent), name(name_in_parent) {}

  const std::string& path;
  const OpenFolder* parent = nullptr;  // from this lister's list_at, or none
  std::string_view name;               // the folder's name inside `parent`
};

class DirLister {
 public:
  virtual ~DirLister() = default;
  virtual PathQuery query_path(const std::string& path) = 0;
  // Lists the folder `path`, calling `sink` for every entry but "." and ".."
  // (the sink must not list on the same thread).
  // Answers 0, or the SYS_ERROR_* code when the folder could not be opened
  // (SYS_ERROR_ACCESS_DENIED for a refusal). A read failure part-way ends the
  // listing with the entries delivered so far and answers 0. `follow_link`
  // allows `path` itself to be a symbolic link (a walk's root may be one; the
  // folders below it are listed with false, so a folder swapped for a link after
  // it was found is not entered).
  virtual uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) = 0;

  // As list(), for the folder at `place`: opened relative to `place.parent`
  // when given. With `keep` set and the listing done, the lister may store the
  // open folder there for the caller's later list_at calls of its subfolders
  // (nothing is stored when the folder could not be opened). The default lists
  // `place.path` and keeps nothing, which serves listers without descriptors.
  // The times of the folder `path` (one status call, never through a link at its
  // end), or nothing when they cannot be read. The default answers nothing, so a
  // caller that checks times lists the folder again.
  virtual std::optional<FolderTimes> folder_times(const std::string& path) {
    (void)path;
    return std::nullopt;
  }

  virtual uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                           std::unique_ptr<OpenFolder>* keep) {
    (void)keep;
    return list(place.path, follow_link, sink);
  }

  // Opens the folder `path` (through a symbolic link at its end only with
  // `follow_link`) for folder_times_at calls of its subfolders; nothing when it
  // cannot be opened or this lister keeps no descriptors (the default).
  virtual std::unique_ptr<OpenFolder> open_folder(const std::string& path, bool follow_link) {
    (void)path;
    (void)follow_link;
    return nullptr;
  }
  // As folder_times, for the folder at `place`: one status call relative to
  // `place.parent` (from this lister's open_folder or list_at) when given, so
  // that no full path is resolved. The default asks folder_times for the path.
  virtual std::optional<FolderTimes> folder_times_at(const FolderPlace& place) { return folder_times(place.path); }

  // The entries `names` (text form) of the folder at `place` (opened relative
  // to `place.parent` when given, never through a symbolic link), each stat()ed
  // as list() stats the entries it finds, without reading the folder's names:
  // `sink(i, entry)` for each `names[i]` that is there, in order; a name that
  // is not there gets no call. Answers 0, or the SYS_ERROR_* code when the
  // folder could not be opened; nothing for a lister that cannot (the
  // default: the caller lists the folder instead).
  virtual std::optional<uint32_t> stat_names(const FolderPlace& place, std::span<const std::string_view> names,
                                             const std::function<void(size_t, const DirEntryView&)>& sink) {
    (void)place;
    (void)names;
    (void)sink;
    return std::nullopt;
  }
};

// How the system lister stats a folder's entries: with one call per entry (the
// default), or in one batch through an io_uring where the kernel allows it (for
// measurements, and for tests of both paths). The kernel cannot stat without
// blocking, so a batch is handed to its worker threads, which costs a context
// switch per stat. Measured over 505,501 entries, whole process of a scan: on
// all processors 0.32 to 0.45 s one call per entry against 0.43 to 0.87 s batched, on
// two processors median 0.85 against 0.90 s.
enum class StatMode { batched, per_entry };

// The lister of this machine's file system (a process-wide object without
// state), with one stat call per entry.
DirLister& system_dir_lister();
// A lister of this machine's file system with the given stat mode; hand it to
// a platform's folders() (Platform::folders).
std::shared_ptr<DirLister> make_system_dir_lister(StatMode mode);

}  // namespace vorlisk
