// Likely duplicates among indexed files: files of equal logical size whose names
// are equal once lower-cased, read from the index records alone (no file is
// opened). Each group lists its copies with their paths, labels the copies that
// an installed application manages (a game launcher's library, the app store's
// folder) and counts the bytes that deleting the surplus copies would free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "index/volume_index.h"
#include "platform/file_access.h"
#include "platform/file_identity.h"
#include "text/hash.h"

namespace vorlisk {

inline constexpr size_t DUPLICATE_MAX_FILES = 100;
inline constexpr size_t DUPLICATE_MAX_GROUPS = 2000;

// One indexed location to search: its id and its index (read under the volumes lock).
struct DuplicateSource {
  uint32_t vol = 0;
  const VolumeIndex* index = nullptr;
};

struct DuplicateOptions {
  bool include_system = false;
  uint64_t min_bytes = 1;  // 0 counts as 1: empty files never take part
  // The hash that finds candidate names (FNV-1a 64); tests give a colliding one.
  uint64_t (*name_hash)(std::string_view) = fnv1a64;
};

struct DuplicateFile {
  uint32_t vol = 0;
  uint64_t frn = 0;
  std::string path;
  int64_t mtime_ms = 0;
  std::optional<std::string> managed;
  // Which file this copy is (device and inode), where it was read: copies of
  // one identity are one file under several paths.
  std::optional<FileIdentity> identity;
};

struct DuplicateGroup {
  std::string name;  // the first copy's name as the file system spells it
  uint64_t size = 0;
  uint64_t count = 0;  // every copy, also those past DUPLICATE_MAX_FILES
  uint64_t reclaimable = 0;
  std::vector<DuplicateFile> files;
};

struct DuplicateReport {
  std::vector<DuplicateGroup> groups;  // largest reclaimable first, at most DUPLICATE_MAX_GROUPS
  uint64_t total_groups = 0;
  uint64_t total_reclaimable = 0;
  uint64_t scanned = 0;
  double elapsed_ms = 0;  // set by the caller, which also waits for the lock
};

// Groups the files of `sources` (visited in the given order, records in record
// order) by size and lower-cased name. The FNV-1a hash of the lower-cased name
// only finds candidates: two different names whose hashes collide are never
// one group.
DuplicateReport find_duplicate_groups(std::span<const DuplicateSource> sources, const DuplicateOptions& options);

// The same in the steps of the command, which reads the index under the volumes
// lock and the files' identities after it: every group, unsorted and uncut ...
DuplicateReport collect_duplicate_groups(std::span<const DuplicateSource> sources, const DuplicateOptions& options);

// ... then, by the files' identities: copies that are one file (hard links, a
// folder reached through two indexed locations) count once, since deleting one
// of them frees nothing, and a group of one file is no group. Only copies under
// POSIX roots are looked at: a drive's $MFT lists each file once (total_groups,
// total_reclaimable and each group's count follow; each copy gets its identity
// for the page, which never selects a copy that is its keeper's file). A group
// whose copies are not all listed is kept as it is ...
void drop_single_file_groups(DuplicateReport& report, const FileAccess& files);

// ... then largest reclaimable first, cut at DUPLICATE_MAX_GROUPS.
void finish_duplicate_report(DuplicateReport& report);

// The managing application of a copy, from whole path components compared
// folding ASCII letters: "steamapps" ("Steam · <game>" when "common", the game
// folder and one more component follow, else "Steam"), "gog galaxy",
// "epic games", "windowsapps" (the first such component decides).
std::optional<std::string> managed_app_label(std::string_view path);

// The reply: {"groups":[{"name","size","count","reclaimable","files":[{"vol",
// "frn","path","mtime_ms","managed","identity","trash"}]}],"total_groups",
// "total_reclaimable","scanned","elapsed_ms"}, the identity as "device:inode"
// in decimal, or null; "trash" when the copy lies below a trash folder.
std::string duplicate_report_json(const DuplicateReport& report);

}  // namespace vorlisk
