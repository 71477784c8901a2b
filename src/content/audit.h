// The folder audit: is every file of a folder verified as copied elsewhere in
// the indexes? The plan (under the volumes lock, from the index alone) resolves
// the folder, lists its files breadth first and finds, for each, up to
// AUDIT_MAX_COPIES files elsewhere with the same lower-cased name and size. The
// job then hashes files and copies on a worker pool and gives every file one of
// five verdicts: Covered and DamagedCovered files have a readable copy and are
// safe to delete; Unique, Mismatched and Lost files are not.
//
// A copy that is one of the audited files (same device and inode: a hard link,
// or the folder reached again through a second indexed location such as a
// symbolic link to it) is no copy: no audited file vouches for itself or for
// another audited file, since deleting the folder removes both. A folder of the
// audited tree that cannot be listed now hides files the index never saw: it
// stands in `lost` and counts in `total`, so such an audit is never safe.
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
  std::vector<std::string> folders;  // the audited folder and every folder below it
  uint64_t total = 0;
  uint64_t total_bytes = 0;
};

// The index phase of an audit of `path` (trailing separators are dropped).
// Errors: "that folder isn't in any scanned location", "folder not found in the
// index — rescan the location", "{} files is too many for one audit — audit
// subfolders instead".
Result<AuditPlan> plan_folder_audit(std::span<const AuditSource> sources, std::string_view path, bool ignore_dotfiles);

// Whether an indexed root contains `path` (see plan_folder_audit): equal, or a
// prefix followed by a separator; exact under a POSIX root, ASCII letters folded
// under a Windows root.
bool audit_root_matches(std::string_view root, std::string_view path);

struct AuditReport {
  uint64_t total = 0;  // the files audited and the folders that could not be listed
  uint64_t total_bytes = 0;
  uint64_t covered = 0;
  uint64_t damaged_covered = 0;
  std::vector<std::string> unique;
  std::vector<std::string> mismatched;
  std::vector<std::string> lost;
  std::vector<std::pair<std::string, uint64_t>> safe_paths;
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
// reads, whether a folder lists), whose background mode the workers take.
// Fails only when a worker cannot be started or fails.
Result<AuditReport> audit_worker_pool(const AuditPlan& plan, const std::atomic<bool>& cancel,
                                      const AuditProgress& progress, const Platform& platform,
                                      const AuditOptions& options = {});

// {"total","total_bytes","covered","damaged_covered","unique","mismatched",
// "lost","safe_paths":[[path,bytes],...],"elapsed_ms"}
std::string audit_report_json(const AuditReport& report);

}  // namespace vorlisk
