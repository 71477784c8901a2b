// vorlisk-ext4-read MEMORY_BYTES DEVICE BELOW LOCATION [EMPTY_FOLDER...]: reads
// the folder BELOW of the ext2/3/4 file system on DEVICE, mounted at LOCATION
// (where it asks the system whether a link names a folder, and the last
// write of a mount point), and writes the
// answer (ext4/ext4_wire.h) on standard output. Started by the program with
// its processor-time limit set from outside; it limits its own address space.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"
#include "platform/limited_process.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace vorlisk;
  if (argc < 5) return HELPER_NO_ANSWER;
  limit_own_address_space(std::strtoull(argv[1], nullptr, 10));
  try {
    Ext4Source source;
    source.device = argv[2];
    source.below = argv[3];
    const std::string location = argv[4];
    for (int i = 5; i < argc; ++i) source.empty_folders.emplace_back(argv[i]);
    const std::shared_ptr<const Platform> platform = real_platform();
    auto mounted = [&](const std::string& path) {
      std::string full = location;
      if (full.empty() || full.back() != '/') full.push_back('/');
      return full + path;
    };
    source.link_is_folder = [&](const std::string& path) { return platform->folders().query_path(mounted(path)).is_dir; };
    source.empty_folder_mtime = [&](const std::string& path) -> std::optional<int64_t> {
      Result<OwnSizeAndTime> own = platform->read_own_size_and_time(mounted(path));
      if (!own) return std::nullopt;
      return own->mtime_ms;
    };
    std::atomic<uint64_t> counter{0};
    const std::string answer = encode_ext4_answer(read_ext4(source, counter));
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() || std::fflush(stdout) != 0) return 102;
    return 0;
  } catch (...) {
    return 102;
  }
}
