/*
 * Reduces an index to a map from full path to plain values, so two indexes can be compared
 * whatever the order of their records. index_differences checks the counters first and then the
 * two maps against each other. fresh_walk_index supplies the expected side from the disk.
 */
#include "support/index_compare.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "index/scan_progress.h"
#include "walk/folder_walk.h"

namespace vorlisk::testing {

std::map<std::string, IndexedEntry> indexed_entries(const VolumeIndex& index) {
  std::map<std::string, IndexedEntry> out;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    // A file's folder_total is fixed at 0, so that field can only make folders differ.
    IndexedEntry e{r.is_dir != 0, r.size, r.alloc_size, r.mtime_ms, r.unreadable != 0,
                   r.is_dir ? index.folder_bytes(r.frn) : 0};
    out[record_path(index, r.frn)] = e;
  }
  return out;
}

std::vector<std::string> index_differences(const VolumeIndex& actual, const VolumeIndex& expected, size_t limit) {
  std::vector<std::string> lines;
  // Lines past the limit are dropped while the comparison runs on, so a limit of 0 gives an empty
  // answer even when the indexes differ.
  const auto note = [&](std::string line) {
    if (lines.size() < limit) lines.push_back(std::move(line));
  };
  if (actual.files != expected.files) note(fmt::format("files {} != {}", actual.files, expected.files));
  if (actual.dirs != expected.dirs) note(fmt::format("dirs {} != {}", actual.dirs, expected.dirs));
  if (actual.total_bytes != expected.total_bytes) {
    note(fmt::format("total_bytes {} != {}", actual.total_bytes, expected.total_bytes));
  }
  const auto have = indexed_entries(actual);
  const auto want = indexed_entries(expected);
  for (const auto& [path, e] : want) {
    auto it = have.find(path);
    if (it == have.end()) {
      note("missing " + path);
    } else if (!(it->second == e)) {
      const IndexedEntry& a = it->second;
      // Each pair reads actual/expected: "size 5/10" means the actual index holds 5.
      note(fmt::format("differs {}: dir {}/{} size {}/{} alloc {}/{} mtime {}/{} unreadable {}/{} total {}/{}", path,
                       a.is_dir, e.is_dir, a.size, e.size, a.alloc_size, e.alloc_size, a.mtime_ms, e.mtime_ms,
                       a.unreadable, e.unreadable, a.folder_total, e.folder_total));
    }
  }
  for (const auto& [path, e] : have) {
    if (!want.contains(path)) note("extra " + path);
  }
  return lines;
}

VolumeIndex fresh_walk_index(const std::string& root) {
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  EXPECT_TRUE(walked.ok()) << (walked.ok() ? "" : walked.error());
  // EXPECT_TRUE does not end the test, so a failed walk answers an empty index here and its
  // missing value is never moved from.
  if (!walked.ok()) return VolumeIndex{};
  return build_volume_index(root, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
}

}  // namespace vorlisk::testing
