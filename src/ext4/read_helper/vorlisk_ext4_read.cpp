// vorlisk-ext4-read MEMORY_BYTES DEVICE BELOW MOUNT_POINT MOUNT_ROOT TOP_INODE
//                   [EMPTY_FOLDER MTIME_MS|-]...: reads the folder BELOW (which
// must be inode TOP_INODE unless that is 0) of the ext2/3/4 file system on the
// device its starter opened and handed over as INPUT_FD (DEVICE is its name in
// texts), mounted at MOUNT_POINT from its folder MOUNT_ROOT (for links with
// absolute targets), and writes the answer (ext4/ext4_wire.h) on standard
// output. The folders read without contents come with the last write the
// system shows of each ("-": the volume's). Started by the program with its
// processor-time limit set from outside; it limits its own address space,
// takes its input's size, and then confines itself (platform/confinement.h)
// before it reads a byte of the volume. While it reads, the entries found so
// far go to the progress pipe every
// PROGRESS_PERIOD, and once more at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <optional>
#include <string>

#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"
#include "platform/confinement.h"
#include "platform/limited_process.h"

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
  if (argc < 7 || (argc - 7) % 2 != 0) return HELPER_NO_ANSWER;
  limit_own_address_space(std::strtoull(argv[1], nullptr, 10));
  const std::optional<uint64_t> device_bytes = input_size();
  if (!device_bytes) return HELPER_NO_ANSWER;
  try {
    Ext4Source source;
    source.device = argv[2];
    source.below = argv[3];
    source.mount_point = argv[4];
    source.mount_root = argv[5];
    source.top_inode = std::strtoull(argv[6], nullptr, 10);
    source.open_device = [] { return input_descriptor_copy(); };
    source.device_bytes = *device_bytes;
    for (int i = 7; i + 1 < argc; i += 2) {
      source.empty_folders.emplace_back(argv[i]);
      char* end = nullptr;
      const long long mtime = std::strtoll(argv[i + 1], &end, 10);
      if (end != argv[i + 1] && *end == '\0') source.empty_folder_mtimes.emplace(argv[i], mtime);
    }
    if (Status confined = confine_this_process(); !confined) return HELPER_NOT_CONFINED;
    std::atomic<uint64_t> counter{0};
    std::optional<Result<Ext4Read>> read;
    {
      ProgressReporter reporter(counter);
      read.emplace(read_ext4(source, counter));
    }
    // Written as it is encoded: the starter reads the first piece while the
    // rest is encoded, and no buffer of the whole answer is needed.
    const bool written = put_ext4_answer(*read, [](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    if (!written || std::fflush(stdout) != 0) return 102;
    return 0;
  } catch (...) {
    return 102;
  }
}
