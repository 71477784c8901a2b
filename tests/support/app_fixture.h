// The application of the command tests: a handle with a recording sink (or
// none), a monitor body and a fixed elevation answer; with the temporary data
// folder, the recording sink and the index builder they use alongside.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/runtime.h"
#include "support/index_builder.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk::testing {

// `lines` receives the diagnostic lines (standard error when null). The data
// folder is `data_dir` (none by default, so no test touches the user's folder).
inline AppHandle make_app(std::shared_ptr<EventSink> sink = nullptr, MonitorBody monitor = nullptr,
                          bool elevated = false, std::shared_ptr<LineSink> lines = nullptr,
                          std::optional<std::string> data_dir = std::nullopt) {
  auto platform = std::make_shared<TestPlatform>();
  platform->sink = std::move(lines);
  platform->data_dir = std::move(data_dir);
  platform->elevated = elevated;
  AppOptions options;
  options.platform = std::move(platform);
  options.sink = std::move(sink);
  options.monitor_body = std::move(monitor);
  return AppHandle::create(std::move(options));
}

}  // namespace vorlisk::testing
