// Folder listing for the folder walks: the attributes of a path and the entries
// of one folder, each with its type, sizes and last-write time, in the program's
// terms (a symbolic link is an entry with the reparse-point attribute; sizes in
// bytes; times in milliseconds since 1970 UTC; failures as SYS_ERROR_* codes).
//
// The Linux lister opens a folder by its path, reads it with getdents64 and
// statx()es each entry relative to the open folder descriptor, never following a
// symbolic link. Paths that are not absolute POSIX paths (a Windows root such as
// "\\?\C:\") do not exist on this platform and answer SYS_ERROR_PATH_NOT_FOUND.
//
// Tests wrap or replace a lister to refuse folders (the suite runs as root, which
// no permission bit stops) or to serve Windows-style trees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sys_error.h"

namespace vorlisk {

// One entry of a listing. `name` holds the file system's bytes (on Linux not
// necessarily UTF-8) and is valid only during the callback.
struct DirEntryView {
  std::string_view name;
  bool is_dir = false;       // a folder; for a symbolic link: one that points at a folder
  bool is_reparse = false;   // a symbolic link (never listed through)
  uint64_t size = 0;         // logical size in bytes (st_size)
  uint64_t alloc_size = 0;   // allocated bytes (st_blocks * 512)
  int64_t mtime_ms = 0;      // last write, ms since 1970 UTC, truncated toward zero
};

// The attributes of a path, following a symbolic link at its end.
struct PathQuery {
  uint32_t error = 0;  // 0, or the SYS_ERROR_* code of the failed query
  bool is_dir = false;
};

using DirEntrySink = std::function<void(const DirEntryView&)>;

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
};

// The lister of this machine's file system (a process-wide object without state).
DirLister& system_dir_lister();

// Whether the system lister stats a folder's entries in one batch where the
// kernel allows it (the default) or one call per entry; for measurements and
// for tests of both paths. Thread-safe.
void set_batched_stat(bool on);

}  // namespace vorlisk
