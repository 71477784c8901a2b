// The platform of the monitor's and the helper server's tests: the volumes the
// test hands out (through open_volume, so the program's own open, journal and
// $MFT code runs on them), the helper socket it scripts, who the helper serves,
// and the lines it reads back. What a test leaves unset answers as a machine
// without that drive, without a helper listening, with the real peer check.
// (The clock is the monitor environment's own: support/fake_clock.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_platform.h"

namespace vorlisk::testing {

struct ScriptedPlatform : TestPlatform {
  ScriptedPlatform() { sink = line_list; }

  // The volume behind a letter, asked at every open; unset: no drive there.
  std::function<VolumeOpenOutcome(char32_t letter)> volume;
  // The connection a connect to the helper's socket gives, before the
  // handshake; unset: nobody listens.
  std::function<Result<std::unique_ptr<ByteStream>>()> helper_socket;
  // Whether the helper serves a uid; unset: the real check.
  std::function<bool(uint32_t uid)> peers;
  std::shared_ptr<LineList> line_list = std::make_shared<LineList>();

  VolumeOpenOutcome open_volume(char32_t letter) const override {
    if (!volume) return {std::nullopt, SYS_ERROR_FILE_NOT_FOUND};
    return volume(letter);
  }
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override {
    if (!helper_socket) return make_error("No such file or directory (os error 2)");
    return helper_socket();
  }
  bool helper_peer_allowed(uint32_t uid) const override {
    return peers ? peers(uid) : LinuxPlatform::helper_peer_allowed(uid);
  }
  std::vector<std::string> lines_written() const { return line_list->lines(); }
};

}  // namespace vorlisk::testing
