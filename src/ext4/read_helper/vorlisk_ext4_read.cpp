// vorlisk-ext4-read MEMORY_BYTES DEVICE BELOW LOCATION TOP_INODE [EMPTY_FOLDER...]:
// reads the folder BELOW (which must be inode TOP_INODE unless that is 0) of
// the ext2/3/4 file system on DEVICE, mounted at LOCATION
// (where it asks the system whether a link names a folder, and the last
// write of a mount point), and writes the
// answer (ext4/ext4_wire.h) on standard output. Started by the program with
// its processor-time limit set from outside; it limits its own address space.
// While it reads, the entries found so far go to the progress pipe every
// PROGRESS_PERIOD, and once more at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <string>

#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"
#include "platform/file_access.h"
#include "platform/limited_process.h"
#include "platform/platform.h"

namespace {

constexpr std::chrono::milliseconds PROGRESS_PERIOD{200};

// Sends the counter on the progress pipe until it is dropped.
class ProgressReporter {
 public:
  explicit ProgressReporter(const std::atomic<uint64_t>& counter) : counter_(counter) {
    try {
      thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cv_.wait_for(lock, PROGRESS_PERIOD, [this] { return done_; })) {
          vorlisk::report_progress(counter_.load());
        }
      });
    } catch (const std::system_error&) {
      // Read without reports.
    }
  }
  ~ProgressReporter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    vorlisk::report_progress(counter_.load());
  }

 private:
  const std::atomic<uint64_t>& counter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlisk;
  report_progress(0);  // before any file is opened
  if (argc < 6) return HELPER_NO_ANSWER;
  limit_own_address_space(std::strtoull(argv[1], nullptr, 10));
  try {
    Ext4Source source;
    source.device = argv[2];
    source.below = argv[3];
    const std::string location = argv[4];
    source.top_inode = std::strtoull(argv[5], nullptr, 10);
    for (int i = 6; i < argc; ++i) source.empty_folders.emplace_back(argv[i]);
    const std::shared_ptr<const Platform> platform = real_platform();
    auto mounted = [&](const std::string& path) {
      std::string full = location;
      if (full.empty() || full.back() != '/') full.push_back('/');
      return full + path;
    };
    source.link_is_folder = [&](const std::string& path) { return platform->files().folders().query_path(mounted(path)).is_dir; };
    source.empty_folder_mtime = [&](const std::string& path) -> std::optional<int64_t> {
      Result<OwnSizeAndTime> own = platform->files().read_own_size_and_time(mounted(path));
      if (!own) return std::nullopt;
      return own->mtime_ms;
    };
    std::atomic<uint64_t> counter{0};
    std::optional<Result<Ext4Read>> read;
    {
      ProgressReporter reporter(counter);
      read.emplace(read_ext4(source, counter));
    }
    const std::string answer = encode_ext4_answer(*read);
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() || std::fflush(stdout) != 0) return 102;
    return 0;
  } catch (...) {
    return 102;
  }
}
