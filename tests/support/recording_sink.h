// An event sink and a line sink that record what they get, for the tests of
// commands and threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime.h"
#include "common/line_sink.h"

namespace vorlisk::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink final : public EventSink {
 public:
  Status emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::string(payload)});
    }
    changed_.notify_all();
    return {};
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits up to `timeout` until more than `seen` events of that name have
  // arrived; answers how many have.
  size_t wait_for_more(std::string_view name, size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    size_t count = 0;
    changed_.wait_for(lock, timeout, [&] {
      count = 0;
      for (auto& e : events_) count += e.name == name ? 1 : 0;
      return count > seen;
    });
    return count;
  }
  // Waits up to `timeout` until an event of that name has arrived.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// A line sink that keeps every diagnostic line.
class RecordingLineSink final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_.append(text);
    if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
  }
  // Every line so far, each ending in "\n"; empties the record.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::string());
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace vorlisk::testing
