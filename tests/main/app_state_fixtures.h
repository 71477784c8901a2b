// Shared helpers of the application-state tests: an event sink that records, a
// temporary folder that becomes the data folder, and small indexes built from
// a few records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "index/volume_index.h"
#include "main/runtime.h"
#include "platform/app_paths.h"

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

// A fresh folder under the system's temporary folder, removed at the end; it is
// made the data folder while the object lives.
class TempDataDir {
 public:
  TempDataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlisk-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    override_app_data_dir(path_ + "/data");
  }
  ~TempDataDir() {
    reset_app_data_dir();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string data_dir() const { return path_ + "/data"; }
  std::string cache_dir() const { return path_ + "/data/indexes"; }

 private:
  std::string path_;
};

// An index of `root` from (frn, parent, name, is_dir) entries of size 10 each.
struct Entry {
  Frn frn;
  Frn parent;
  std::string name;
  bool is_dir = false;
};
inline VolumeIndex make_index(std::string root, const std::vector<Entry>& entries,
                              std::string_view method = METHOD_WALK) {
  ScanMap scan;
  for (const Entry& e : entries) {
    scan[e.frn] = ScanRecord{e.parent, e.name, e.is_dir, e.is_dir ? 0u : 10u, e.is_dir ? 0u : 16u, 1000};
  }
  return build_volume_index(std::move(root), std::move(scan), std::chrono::steady_clock::now(), method);
}
inline VolumeIndex make_index(std::string root) {
  return make_index(std::move(root), {{100, ROOT_FRN, "a.txt"}});
}

// An application with a recording sink (or none), a monitor body and a fixed
// elevation answer.
inline AppHandle make_app(std::shared_ptr<EventSink> sink = nullptr, MonitorBody monitor = nullptr,
                          bool elevated = false) {
  AppOptions options;
  options.sink = std::move(sink);
  options.monitor_body = std::move(monitor);
  options.is_elevated = [elevated] { return elevated; };
  return AppHandle::create(std::move(options));
}

// Runs `fn` with standard error captured and answers what it wrote.
template <class Fn>
std::string capture_stderr(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace vorlisk::testing
