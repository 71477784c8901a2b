/*
 * Runs a folder walk in a child process that has given up root, and passes the index back through
 * a cache file in a temporary folder opened to every account. The parent keeps its privileges, and
 * learns of a failure from the child's exit code.
 */
#include "support/unprivileged_walk.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "index/cache_format.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk::testing {

void open_for_others(const std::string& path) { ::chmod(path.c_str(), 0755); }

Result<VolumeIndex> walk_as_unprivileged(const std::string& root) {
  if (::geteuid() != 0) return make_error("dropping to another account needs root");
  TempDir out;
  ::chmod(out.path().c_str(), 0777);
  const std::string file = out.path() + "/index.bin";
  const int code = run_in_child([&] {
    // Groups go first and the user last, as a process that has given up root may no longer change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(UNUSED_ID, UNUSED_ID, UNUSED_ID) != 0 ||
        ::setresuid(UNUSED_ID, UNUSED_ID, UNUSED_ID) != 0)
      return 10;
    ScanProgress progress;
    TestPlatform platform;
    // Diagnostic lines are kept in memory, off standard error.
    platform.sink = std::make_shared<LineList>();
    Result<ScanList> walked = walk_tree(root, progress, platform);
    if (!walked.ok()) return 11;
    VolumeIndex index =
        build_volume_index(root, std::move(walked).value(), Stopwatch(*real_clock()), METHOD_WALK);
    std::ofstream(file, std::ios::binary) << encode_index_cache(index);
    return 0;
  });
  // 10 means the privileges could not be dropped, 11 that the walk failed.
  if (code != 0) return make_error("the unprivileged walk ended with " + std::to_string(code));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return load_cached_index(std::move(bytes));
}

}  // namespace vorlisk::testing
