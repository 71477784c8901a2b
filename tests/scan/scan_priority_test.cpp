// The priority that a folder scan's walk runs at: a scan the user asked for and
// waits on lists at the caller's processor priority, so a busy loop on every
// processor cannot starve it; a refresh that the program starts itself lists in
// background mode (nice 19). Seen from inside the listing: the nice value of
// every thread that lists a folder of a small real tree.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "platform/file_access.h"
#include "scan/drive_scan.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

int nice_of_this_thread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// The system's lister, noting the nice value of each thread as it lists.
class NiceRecordingLister final : public DirLister {
 public:
  explicit NiceRecordingLister(DirLister& real) : real_(real) {}
  PathQuery query_path(const std::string& path) override { return real_.query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    note();
    return real_.list(path, follow_link, sink);
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    note();
    return real_.list_at(place, follow_link, sink, keep);
  }
  std::set<int> nice_values() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void note() {
    const int nice = nice_of_this_thread();
    std::lock_guard lock(mutex_);
    seen_.insert(nice);
  }
  DirLister& real_;
  mutable std::mutex mutex_;
  std::set<int> seen_;
};

TEST(ScanPriority, AWaitedScanListsAtTheCallersPriorityARefreshInBackground) {
  testing::TempDir tree;
  for (int d = 0; d < 12; ++d) {
    const std::filesystem::path dir = std::filesystem::path(tree.path()) / ("d" + std::to_string(d));
    std::filesystem::create_directories(dir / "inner");
    std::ofstream(dir / "inner" / "f.txt") << "x";
  }
  const int caller_nice = nice_of_this_thread();
  ASSERT_LT(caller_nice, 19) << "the test runs at the lowest priority already: nothing to tell apart";

  struct Case {
    const char* what;
    ScanEnvironment (*environment)(std::shared_ptr<const Platform>, ExcludeReader, std::shared_ptr<const Clock>);
    int expected_nice;
  };
  const Case cases[] = {
      {"a scan the user waits on", &waited_scan_environment, caller_nice},
      {"a refresh of the program's own", &scan_environment, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxFileAccess system_files;
    NiceRecordingLister lister(system_files.folders());
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->lister = &lister;
    ScanProgress progress;
    platform->ext4_reads = false;  // walked, never read from its device
    Result<VolumeIndex> index =
        scan_folder_index(tree.path(), progress, c.environment(platform, ExcludeReader{}, real_clock()));
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index->dirs, 24u);
    EXPECT_EQ(lister.nice_values(), std::set<int>{c.expected_nice});
  }
  EXPECT_EQ(nice_of_this_thread(), caller_nice) << "the caller's own thread keeps its priority";
}

}  // namespace
}  // namespace vorlisk
