// The folder audit: is every file of a folder verified as copied elsewhere in
// the indexes? The plan (under the volumes lock, from the index alone) resolves
// the folder, lists its files breadth first and finds, for each, up to
// AUDIT_MAX_COPIES files elsewhere with the same lower-cased name and size. The
// job then hashes files and copies on a worker pool and gives every file one of
// six verdicts: Covered and DamagedCovered files have a readable copy and are
// safe to delete; Unique, Mismatched, CopyGone (every copy found is unreadable
// now: gone since the scan) and Lost files are not.
//
// A file below a trash folder (index/marks.h in_a_trash) is never a copy: it
// was deleted already. Nor is a file inside one of the `collected` paths of a
// plan (the other items a delete takes with it): a set of items is judged as
// one, and no item vouches for another of the set.
//
// Every file counts: "ignore dotfiles" only leaves files whose names begin
// with "." out of `safe_paths` (counted in `left_out`), never out of the
// verdict. A path that names a file audits that file.
//
// A copy that is one of the audited files (same device and inode: a hard link,
// or the folder reached again through a second indexed location such as a
// symbolic link to it) is no copy: no audited file vouches for itself or for
// another audited file, since deleting the folder removes both.
//
// The index may not hold everything a folder holds now. Before any verdict the
// job lists every folder of the audited tree again and holds it against what
// the index holds: a file the index does not know, or whose size or time has
// changed since the scan, is `changed` (counted in `total`, never covered); a
// folder that the scan could not list (its record's unreadable mark), that
// cannot be listed now, or that was made since the scan is `unscanned` (a
// folder, so not counted among the files). Either makes the audit unsafe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/volume_index.h"
#include "platform/file_attributes.h"
#include "platform/file_identity.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr size_t AUDIT_MAX_FILES = 200'000;
inline constexpr size_t AUDIT_MAX_COPIES = 4;

// One indexed location, in the volume map's order (read under the volumes lock).
struct AuditSource {
  uint32_t vol = 0;
  const VolumeIndex* index = nullptr;
};

struct AuditItem {
  std::string path;
  std::string name;  // lower-cased by the full Unicode rules
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // as the index holds it
};

inline constexpr size_t NO_AUDIT_ITEM = SIZE_MAX;

// A folder of the audited tree and what the index holds directly in it, by
// names as the file system spells them.
struct AuditFolder {
  std::string path;
  bool unreadable = false;  // the scan could not list it
  std::vector<std::pair<std::string, size_t>> files;  // name, index of its AuditItem
  std::vector<std::string> folders;
};

struct AuditKeyHash {
  size_t operator()(const std::pair<std::string, uint64_t>& key) const {
    return std::hash<std::string>()(key.first) ^ (std::hash<uint64_t>()(key.second) * 0x9E3779B97F4A7C15ull);
  }
};
// (lower-cased name, size) -> up to AUDIT_MAX_COPIES full paths, in the order found.
using AuditCandidates = std::unordered_map<std::pair<std::string, uint64_t>, std::vector<std::string>, AuditKeyHash>;

struct AuditPlan {
  std::vector<AuditItem> items;  // walk order
  AuditCandidates candidates;
  std::vector<AuditFolder> folders;  // the audited folder and every folder below it
  bool ignore_dotfiles = false;      // files whose names begin with "." are left out of safe_paths
  // The files of the other items a delete takes along, by identity (a copy
  // reached through another location is one of them too): never a copy.
  std::vector<FileIdentity> set_identities;
  uint64_t total = 0;
  uint64_t total_bytes = 0;
};

// The index phase of an audit of `path` (trailing separators are dropped).
// Errors: "that folder isn't in any scanned location", "folder not found in the
// index — rescan the location", "{} files is too many for one audit — audit
// subfolders instead".
Result<AuditPlan> plan_folder_audit(std::span<const AuditSource> sources, std::string_view path, bool ignore_dotfiles,
                                    std::span<const std::string> collected = {});

// Whether an indexed root contains `path` (see plan_folder_audit): equal, or a
// prefix followed by a separator; exact under a POSIX root, ASCII letters folded
// under a Windows root.
bool audit_root_matches(std::string_view root, std::string_view path);

struct AuditReport {
  uint64_t total = 0;  // the files audited and the files found new since the scan
  uint64_t total_bytes = 0;
  uint64_t covered = 0;
  uint64_t damaged_covered = 0;
  std::vector<std::string> unique;
  std::vector<std::string> mismatched;
  std::vector<std::string> lost;
  std::vector<std::string> copy_gone;  // readable here, but no copy found elsewhere can be read now
  std::vector<std::string> changed;    // files new, grown or changed since the scan
  std::vector<std::string> unscanned;  // folders whose contents the index does not hold
  std::vector<std::pair<std::string, uint64_t>> safe_paths;
  uint64_t left_out = 0;  // safe dotfiles left out of safe_paths
  double elapsed_ms = 0;  // set by the command
};

// How the job runs. Files themselves are reached through the platform of the call.
struct AuditOptions {
  unsigned workers = 0;  // 0: content_worker_count(logical_processor_count())
};

// Called by the workers after every tenth finished file and after the last,
// with the finished count their own increment produced.
using AuditProgress = std::function<void(uint64_t done, uint64_t total)>;

// The job: hashes and sorts every item into its verdict. A raised `cancel` stops
// the workers taking further items; the report then covers what was finished.
// Every file is reached through `platform` (attributes, identity, size, hashing
// reads, the folders' listings), whose background mode the workers take. A
// folder with a POSIX path is listed through the platform's lister; one of a
// mapped drive only probed (a drive read from its own records lists no folder).
// Fails only when a worker cannot be started or fails.
Result<AuditReport> audit_worker_pool(const AuditPlan& plan, const std::atomic<bool>& cancel,
                                      const AuditProgress& progress, const Platform& platform,
                                      const AuditOptions& options = {});

// {"total","total_bytes","covered","damaged_covered","unique","mismatched",
// "lost","copy_gone","changed","unscanned","safe_paths":[[path,bytes],...],"left_out","elapsed_ms"}
std::string audit_report_json(const AuditReport& report);

}  // namespace vorlisk
