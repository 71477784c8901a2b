// An event sink that records every event, for the tests of commands and threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.h"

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

}  // namespace vorlisk::testing
