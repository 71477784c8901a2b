// The platform of most tests: the real one, but with the elevation answer the
// test gives (CI runs as root), no data folder unless given (so no test touches
// the user's folder), and its diagnostic lines and folder listings where the
// test says. A test that fakes more derives from it and overrides that member.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/recording_starter.h"

namespace vorlisk::testing {

// A line sink that keeps each line as it came.
class LineList final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct TestPlatform : LinuxPlatform {
  std::optional<bool> elevated;  // none: the real answer
  std::optional<std::string> data_dir;  // settings, caches and log together, unless one of the three below is set
  std::optional<std::string> config_dir, cache_dir, state_dir;
  std::shared_ptr<LineSink> sink;  // null: standard error
  DirLister* lister = nullptr;     // null: the system's
  PortableLister* portable_lister = nullptr;  // null: the system's

  bool is_elevated() const override { return elevated ? *elevated : LinuxPlatform::is_elevated(); }
  std::optional<std::string> app_config_dir() const override { return config_dir ? config_dir : data_dir; }
  std::optional<std::string> app_cache_dir() const override { return cache_dir ? cache_dir : data_dir; }
  std::optional<std::string> app_state_dir() const override { return state_dir ? state_dir : data_dir; }
  // Folder scans as root read an ext4 file system from its device only where a
  // test asks for it; the others walk, as the lister above may be the test's.
  bool ext4_reads = false;
  std::optional<BlockFileSystem> ext_file_system(const std::string& path) const override {
    return ext4_reads ? LinuxPlatform::ext_file_system(path) : std::nullopt;
  }
  LineSink& lines() const override { return sink ? *sink : LinuxPlatform::lines(); }
  DirLister& folders() const override { return lister ? *lister : LinuxPlatform::folders(); }
  PortableLister& portable_folders() const override {
    return portable_lister ? *portable_lister : LinuxPlatform::portable_folders();
  }
};

// The test platform whose process starter and file manager are the test's.
struct StartingPlatform final : TestPlatform {
  RecordingStarter* starter = nullptr;
  RecordingFileManager* manager = nullptr;
  ProcessStarter& process_starter() const override { return *starter; }
  FileManagerBus& file_manager() const override { return *manager; }
};

// A file opened for reading whose content is `bytes` (for platforms that serve
// files of their own).
inline ReadOnlyFile memory_file(std::string bytes) {
  struct Bytes final : FileBytes {
    explicit Bytes(std::string b) : content(std::move(b)) {}
    uint64_t size() const override { return content.size(); }
    long read_at(uint64_t offset, void* buffer, size_t size, IoError&) override {
      if (offset >= content.size()) return 0;
      const size_t n = std::min<size_t>(size, content.size() - offset);
      std::memcpy(buffer, content.data() + offset, n);
      return static_cast<long>(n);
    }
    std::string content;
  };
  return ReadOnlyFile::of_bytes(std::make_unique<Bytes>(std::move(bytes)));
}

}  // namespace vorlisk::testing
