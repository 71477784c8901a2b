// The platform of the monitor's and the helper server's tests: the volumes the
// test hands out (through open_volume, so the program's own open, journal and
// $MFT code runs on them), the helper socket it scripts and the lines it reads
// back. What a test leaves unset answers as a machine without that drive,
// without a helper listening. (The clock is the monitor environment's own:
// support/fake_clock.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/helper_connection.h"
#include "support/test_platform.h"

namespace vorlisk::testing {

struct ScriptSettings {
  // The volume behind a letter, asked at every open; unset: no drive there.
  std::function<VolumeOpenOutcome(char32_t letter)> volume;
  // The connection a connect to the helper's socket gives, before the
  // handshake; unset: nobody listens.
  std::function<Result<std::unique_ptr<ByteStream>>()> helper_socket;
};

// No ext4 file system is read from its device: the folders walk.
struct ScriptedVolumes final : LinuxVolumeAccess {
  explicit ScriptedVolumes(const ScriptSettings& script) : script(script) {}
  VolumeOpenOutcome open_volume(char32_t letter) const override {
    if (!script.volume) return {std::nullopt, SYS_ERROR_FILE_NOT_FOUND};
    return script.volume(letter);
  }
  std::optional<BlockFileSystem> ext_file_system(const std::string&) const override { return std::nullopt; }
  const ScriptSettings& script;
};

struct ScriptedHelper final : LinuxHelperConnection {
  explicit ScriptedHelper(const ScriptSettings& script) : script(script) {}
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override {
    if (!script.helper_socket) return make_error("No such file or directory (os error 2)");
    return script.helper_socket();
  }
  const ScriptSettings& script;
};

// The script is the first base, made before the seams that read it.
struct ScriptedPlatform : ScriptSettings, TestPlatform {
  ScriptedPlatform()
      : TestPlatform(PlatformSeams{
            .volumes = std::make_shared<const ScriptedVolumes>(static_cast<const ScriptSettings&>(*this)),
            .helper = std::make_shared<const ScriptedHelper>(static_cast<const ScriptSettings&>(*this))}) {
    sink = line_list;
  }

  std::shared_ptr<LineList> line_list = std::make_shared<LineList>();
  std::vector<std::string> lines_written() const { return line_list->lines(); }
};

}  // namespace vorlisk::testing
