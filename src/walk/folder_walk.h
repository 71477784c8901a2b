// The folder walk: indexes any folder the process can list by listing folders in
// parallel on a fixed number of workers that share one queue (walk_state.h).
// Every entry gets the next number from 100 on, in the order the workers happen
// to meet them (so numbers differ between runs; only the root's 5 is fixed).
//
// Paths: a Windows root ("C:", "D:\Data", "\\server\share") is walked under its
// long-path form ("\\?\C:\", "\\?\UNC\server\share"); a POSIX root ("/srv/data")
// as it is, joined with "/". Symbolic links (reparse points) are recorded and
// never entered, so a link loop cannot keep a walk going. A mount point below
// the root (platform/dir_listing.h) is recorded as a folder and never entered,
// so a walk stays on the file system of its root. A file's or folder's on-disk
// size is what the lister reports as allocated (a mount point's is 0); a file of several names carries its
// number (ScanRecord::inode) so that the build counts it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/line_sink.h"
#include "common/result.h"
#include "index/scan_list.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/dir_listing.h"
#include "platform/platform.h"
#include "walk/walk_state.h"

namespace vorlisk {

inline constexpr unsigned WALK_WORKERS = 8;
// A folder is opened relative to its open parent (which the walk keeps while
// subfolders of it wait in the queue). Up to this many parents of one walk are
// kept open at once, so a wide tree cannot run the process out of descriptors;
// a subfolder whose parent was closed is opened by its full path...
inline constexpr unsigned MAX_KEPT_OPEN = 64;
// ...unless that path is this long or longer (the system's path limit), which
// keeps the parent open whatever the count.
inline constexpr size_t OPEN_BY_PATH_MAX = 4096;
inline constexpr unsigned NETWORK_WALK_WORKERS = 24;

// How idle workers wait: asleep until a folder is queued or the walk is over.
// A worker that yields and looks again takes the processor from the listing
// workers and from other programs on a busy machine (bench/walk/bench_walk.cpp
// times both ways, quiet and under load).
inline constexpr IdleWait DEFAULT_IDLE_WAIT = IdleWait::block;

// The path under which a walk lists `root`: "\\?\UNC\" + the root without its
// two leading backslashes, or "\\?\" + the root, with a backslash appended when
// that ends in ":"; a POSIX root unchanged. Forward slashes are not converted.
std::string walk_root_path(std::string_view root);

// 24 workers for a root that starts with two backslashes, else 8.
unsigned walk_worker_count(std::string_view root);

// Walks everything below `root` (the index root as the scans form it) and answers
// the scanner output (one flat list; entry numbers are unique). Adds each folder's entries to `progress.entries` (never
// touches pct or phase). Errors: "cannot access {root}: {system's text}" where the
// lister gives the system's own code, else "cannot access {root} (Win32 error {code})",
// "{root} is not a directory", "walk of {root} found nothing (empty or access
// denied)". Folders below the root that are refused are counted and reported in
// one line "[{root}] walk: {n} directories skipped (access denied)\n" ("1 directory") to the
// platform's lines; any other listing failure is passed over. Folders are listed
// by the platform's lister (tests refuse folders or serve a Windows tree there),
// the workers in its background mode unless `priority` says the user waits on
// the walk (WalkPriority). Blocks until every worker has ended.
// `workers`: how many list (0: walk_worker_count(root)). `shown`: the path the
// lines and errors name the root by, when it is listed under another (a held
// folder's descriptor path); empty: `root` itself.
Result<ScanList> walk_tree(std::string_view root, ScanProgress& progress, const Platform& platform,
                          IdleWait idle = DEFAULT_IDLE_WAIT, WalkPriority priority = WalkPriority::background,
                          unsigned workers = 0, std::string_view shown = {});

// The fields a walk records for one listed entry (sizes, time, the inode of a
// file of several names); its number and parent are the caller's.
ScanListEntry walk_entry_fields(const DirEntryView& e);
// Whether a walk lists the entry's contents too: a folder that is neither a
// symbolic link nor a mount point.
bool walk_enters(const DirEntryView& e);

// A folder below a location's root walked by itself: its entries numbered from
// FIRST_WALK_FRN with the folder itself as 5 (an empty list for an empty
// folder), and whether the folder itself could not be listed.
struct SubtreeWalk {
  ScanList found;
  bool unreadable = false;
};
// Walks `folder` (its full path, as the walk of `root` forms paths) as
// walk_tree walks a root, on the same workers; blocks until they end.
SubtreeWalk walk_subtree(std::string_view root, std::string folder, const Platform& platform);

// The body of one worker: lists folders from the queue until the walk is done.
// `entries` is the progress cell's counter. Runs in the platform's background
// mode when the state's priority is WalkPriority::background.
void walk_worker(WalkState& state, std::atomic<uint64_t>& entries, const Platform& platform,
                 char separator);

}  // namespace vorlisk
