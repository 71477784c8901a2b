// Where diagnostic lines go: the lines that scans, console modes and background
// threads write about what they did ("[C:] MFT scan failed ...", "[D:] index
// cached to disk"). One sink is handed to the application and the scans, so the
// desktop role can also log the lines and tests read them without capturing the
// process's standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorlisk {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line; a final "\n" is added when the text has none. Lines
  // from many threads never interleave.
  virtual void line(std::string_view text) = 0;
};

// The process's standard error, one write per line under a lock.
class StderrLineSink final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::string whole(text);
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    static std::mutex write_lock;
    std::lock_guard lock(write_lock);
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
  }
};

// The shared standard-error sink.
inline std::shared_ptr<LineSink> stderr_line_sink() {
  static const std::shared_ptr<LineSink> sink = std::make_shared<StderrLineSink>();
  return sink;
}

// A line writer (as the folder walks take) that writes into `sink`.
inline std::function<void(std::string_view)> line_writer_of(std::shared_ptr<LineSink> sink) {
  return [sink = std::move(sink)](std::string_view text) { sink->line(text); };
}

}  // namespace vorlisk
