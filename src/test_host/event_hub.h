// The test host's event sink: every event of the runtime goes to every open
// event stream (GET /events) as one server-sent event whose data is
// {"event": NAME, "payload": PAYLOAD}. A stream that falls behind by more than
// MAX_QUEUED events loses the oldest ones rather than growing without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"

namespace vorlisk {

class EventHub final : public EventSink {
 public:
  static constexpr size_t MAX_QUEUED = 4096;

  class Subscription {
   public:
    // The next event's data line (JSON), waiting at most `timeout_ms`; none on
    // a time-out or once the hub is closed (then `closed()` is true).
    std::optional<std::string> next(int timeout_ms);
    bool closed();

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  Status emit(std::string_view event, std::string_view payload_json) override;

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  size_t subscriber_count();
  // Ends every stream; later subscriptions start closed.
  void close_all();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace vorlisk
