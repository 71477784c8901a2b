// Stand-ins for the process starter and the file manager bus that record what
// they were asked and answer as told.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/file_manager.h"
#include "platform/process_start.h"

namespace vorlisk::testing {

struct StartedProcess {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const StartedProcess&) const = default;
};

class RecordingStarter final : public ProcessStarter {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back({program, args});
    if (fail_with) return make_error(*fail_with);
    return {};
  }
  std::vector<StartedProcess> started;
  std::optional<std::string> fail_with;
};

class RecordingFileManager final : public FileManagerBus {
 public:
  Status show_items(const std::vector<std::string>& uris) override {
    calls.push_back(uris);
    if (fail_with) return make_error(*fail_with);
    return {};
  }
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> fail_with;
};

}  // namespace vorlisk::testing
