/*
 * Fans each event out to a separate queue per subscriber, which the subscriber drains by blocking
 * in next. The hub's mutex guards the list and its closed flag, and each subscription's mutex
 * guards its own queue and flag. Where both are held, the hub's is taken first; keep that order to
 * avoid deadlock.
 */
#include "test_host/event_hub.h"

#include <algorithm>
#include <chrono>

#include "json/json_writer.h"

namespace vorlisk {

std::optional<std::string> EventHub::Subscription::next(int timeout_ms) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || !queue_.empty(); });
  // The queue is tested rather than closed_, so events queued before close_all are still handed
  // out.
  if (queue_.empty()) return std::nullopt;
  std::string data = std::move(queue_.front());
  queue_.pop_front();
  return data;
}

bool EventHub::Subscription::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

Status EventHub::emit(std::string_view event, std::string_view payload_json) {
  std::string data = "{\"event\":";
  append_json_string(data, event);
  data += ",\"payload\":";
  // The payload is inserted unescaped, so it must already be valid JSON.
  data += payload_json.empty() ? std::string_view("null") : payload_json;
  data += "}";
  std::lock_guard lock(mutex_);
  for (auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    if (sub->queue_.size() >= MAX_QUEUED) sub->queue_.pop_front();
    sub->queue_.push_back(data);
    sub->ready_.notify_one();
  }
  return {};
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  if (closed_)
    sub->closed_ = true;
  else
    subs_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mutex_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
}

size_t EventHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    sub->closed_ = true;
    sub->ready_.notify_all();
  }
  subs_.clear();
}

}  // namespace vorlisk
