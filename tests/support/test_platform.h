// The platform of most tests: the real one, but with the elevation answer the
// test gives (CI runs as root), no data folder unless given (so no test touches
// the user's folder), and its diagnostic lines and folder listings where the
// test says. Its settings are read at every call, so a test sets them after
// making it. A test that fakes more hands the one seam it fakes to the
// constructor (it replaces the test's seam of that kind).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>
#include <optional>
#include <string>

#include "common/line_sink.h"
#include "platform/desktop_session.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"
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

struct TestSettings {
  std::optional<bool> elevated;  // none: the real answer
  std::optional<std::string> data_dir;  // settings, caches and log together, unless one of the three below is set
  std::optional<std::string> config_dir, cache_dir, state_dir;
  std::shared_ptr<LineSink> sink;  // null: standard error
  DirLister* lister = nullptr;     // null: the system's
  PortableLister* portable_lister = nullptr;  // null: the system's
  // Folder scans as root read an ext4 file system from its device only where a
  // test asks for it; the others walk, as the lister above may be the test's.
  bool ext4_reads = false;
  bool btrfs_reads = false;  // the same for a btrfs subvolume's tree
  RecordingStarter* starter = nullptr;      // null: the system's
  RecordingFileManager* manager = nullptr;  // null: the session's
};

// The settings of a test that sets none.
inline const TestSettings& default_test_settings() {
  static const TestSettings none;
  return none;
}

// The seams of a TestPlatform, each answering from its settings.
struct TestEnvironment : LinuxUserEnvironment {
  explicit TestEnvironment(const TestSettings& s) : settings(s) {}
  bool is_elevated() const override {
    return settings.elevated ? *settings.elevated : LinuxUserEnvironment::is_elevated();
  }
  std::optional<std::string> app_config_dir() const override {
    return settings.config_dir ? settings.config_dir : settings.data_dir;
  }
  std::optional<std::string> app_cache_dir() const override {
    return settings.cache_dir ? settings.cache_dir : settings.data_dir;
  }
  std::optional<std::string> app_state_dir() const override {
    return settings.state_dir ? settings.state_dir : settings.data_dir;
  }
  const TestSettings& settings;
};

struct TestFiles : LinuxFileAccess {
  explicit TestFiles(const TestSettings& s) : settings(s) {}
  DirLister& folders() const override { return settings.lister ? *settings.lister : LinuxFileAccess::folders(); }
  PortableLister& portable_folders() const override {
    return settings.portable_lister ? *settings.portable_lister : LinuxFileAccess::portable_folders();
  }
  const TestSettings& settings;
};

struct TestVolumes : LinuxVolumeAccess {
  explicit TestVolumes(const TestSettings& s) : settings(s) {}
  std::optional<BlockFileSystem> ext_file_system(const std::string& path) const override {
    return settings.ext4_reads ? LinuxVolumeAccess::ext_file_system(path) : std::nullopt;
  }
  std::optional<Result<std::unique_ptr<BtrfsTree>>> open_btrfs_tree(
      const std::string& path, const std::optional<FileIdentity>& expected) const override {
    if (!settings.btrfs_reads) return std::nullopt;
    return LinuxVolumeAccess::open_btrfs_tree(path, expected);
  }
  const TestSettings& settings;
};

struct TestProcesses : LinuxProcessControl {
  explicit TestProcesses(const TestSettings& s) : settings(s) {}
  ProcessStarter& process_starter() const override {
    return settings.starter ? *settings.starter : LinuxProcessControl::process_starter();
  }
  const TestSettings& settings;
};

struct TestDesktop : LinuxDesktopSession {
  explicit TestDesktop(const TestSettings& s) : settings(s) {}
  FileManagerBus& file_manager() const override {
    return settings.manager ? *settings.manager : LinuxDesktopSession::file_manager();
  }
  const TestSettings& settings;
};

class TestLines final : public LineSink {
 public:
  explicit TestLines(const TestSettings& s) : settings_(s) {}
  void line(std::string_view text) override { (settings_.sink ? settings_.sink : stderr_line_sink())->line(text); }

 private:
  const TestSettings& settings_;
};

namespace detail {
inline PlatformSeams test_seams(const TestSettings& s, PlatformSeams given) {
  if (!given.volumes) given.volumes = std::make_shared<const TestVolumes>(s);
  if (!given.files) given.files = std::make_shared<const TestFiles>(s);
  if (!given.processes) given.processes = std::make_shared<const TestProcesses>(s);
  if (!given.environment) given.environment = std::make_shared<const TestEnvironment>(s);
  if (!given.desktop) given.desktop = std::make_shared<const TestDesktop>(s);
  if (!given.lines) given.lines = std::make_shared<TestLines>(s);
  return given;
}
}  // namespace detail

// The settings are the first base, made before the seams that read them.
struct TestPlatform : TestSettings, LinuxPlatform {
  // A seam given here replaces the test's seam of that kind.
  explicit TestPlatform(PlatformSeams replaced = {})
      : LinuxPlatform(detail::test_seams(static_cast<const TestSettings&>(*this), std::move(replaced))) {}
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;
};

// A handle on a seam the test keeps alive, for a PlatformSeams field.
template <typename Seam>
std::shared_ptr<const Seam> borrowed(const Seam& seam) {
  return std::shared_ptr<const Seam>(std::shared_ptr<const Seam>(), &seam);
}

// The real platform but for its files, which are `files` (kept alive by the test).
inline LinuxPlatform with_files(const FileAccess& files) { return LinuxPlatform(PlatformSeams{.files = borrowed(files)}); }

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
