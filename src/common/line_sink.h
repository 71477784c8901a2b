// Where diagnostic lines go: the lines that scans, console modes and background
// threads write about what they did ("[C:] MFT scan failed ...", "[D:] index
// cached to disk"). One sink is handed to the application and the scans, so the
// desktop role can also log the lines and tests read them without capturing the
// process's standard error.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/terminal_text.h"

namespace vorlisk {

// Whether the standard-error sink escapes control characters (terminal_text.h);
// the executable turns it on once, before any thread starts, when standard error
// is a terminal.
inline std::atomic<bool>& stderr_lines_escaped() {
  static std::atomic<bool> escaped{false};
  return escaped;
}

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line; a final "\n" is added when the text has none. Lines
  // from many threads never interleave.
  virtual void line(std::string_view text) = 0;
  // A line about one live change of an index ("[/srv] + /srv/new.txt"): written
  // as any line, unless the sink counts such lines instead (the desktop's, when
  // its standard error is no terminal).
  virtual void change_line(std::string_view text) { line(text); }
};

// The process's standard error, one write per line under a lock.
class StderrLineSink final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::string whole = stderr_lines_escaped().load(std::memory_order_relaxed) ? escape_terminal_controls(text)
                                                                              : std::string(text);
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

// Writes one whole line (the text ends in "\n") somewhere: a sink, or a test's list.
using LineWriter = std::function<void(std::string_view line)>;

// A line writer that writes into `sink`.
inline LineWriter line_writer_of(std::shared_ptr<LineSink> sink) {
  return [sink = std::move(sink)](std::string_view text) { sink->line(text); };
}

// A sink that hands every line to a writer (for callers that hold a writer).
class WriterLineSink final : public LineSink {
 public:
  explicit WriterLineSink(LineWriter writer) : writer_(std::move(writer)) {}
  void line(std::string_view text) override {
    if (!text.empty() && text.back() == '\n') {
      writer_(text);
      return;
    }
    std::string whole(text);
    whole.push_back('\n');
    writer_(whole);
  }

 private:
  LineWriter writer_;
};

// Writes one line to the shared standard-error sink.
inline void write_stderr_line(std::string_view line) { stderr_line_sink()->line(line); }

}  // namespace vorlisk
