// The helper's change feeds, one per file system: the first member's location
// on a file system marks it (platform/change_feed.h), every later location on
// it shares that mark, and the last one to go closes it. One reader thread
// per feed parses what its drain read (walk/feed_drain.h, walk/feed_events.h)
// and hands the events to every subscription; each subscription translates
// them for its own location. Both threads take the priority of the thread that
// subscribes first: subscribe outside background mode.
//
// A subscription whose reader falls too far behind loses what waits for it and
// is told of an overflow, as the kernel tells of one: its location is read
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "walk/feed_events.h"
#include "platform/change_feed.h"

namespace vorlisk {

class FeedHub;

// What a test may put in the way of a feed's reader.
struct FeedHubHooks {
  // Called by each feed's reader before each read (a test stops it here until
  // more events wait than the kernel queues).
  std::function<void()> before_read;
};

class FeedSubscription {
 public:
  struct Shared;
  explicit FeedSubscription(std::shared_ptr<Shared> feed);
  ~FeedSubscription();
  FeedSubscription(const FeedSubscription&) = delete;
  FeedSubscription& operator=(const FeedSubscription&) = delete;

  // Waits up to `wait` for events; answers all that came since the last take
  // (none: nothing came in time), with the overflow flag of any of them.
  FeedBatch take(std::chrono::milliseconds wait);
  // Called by the feed's reader (under the subscription's own lock).
  void deliver(const FeedBatch& batch);

 private:
  std::shared_ptr<Shared> feed_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  FeedBatch waiting_;
};

class FeedHub {
 public:
  // Events a subscription may hold unread before they are dropped for an overflow.
  static constexpr size_t MAX_WAITING_EVENTS = 200'000;

  explicit FeedHub(const ChangeFeedAccess& access = system_change_feed(), FeedHubHooks hooks = {})
      : access_(access), hooks_(std::move(hooks)) {}

  // A subscription to the feed of the file system that `path` (text form)
  // lies on, opening that feed when none runs yet. Error: why no feed can run
  // there (ChangeFeedAccess::open_feed's one line).
  Result<std::unique_ptr<FeedSubscription>> subscribe(const std::string& path);
  // Feeds open now (one per file system with a subscription).
  size_t open_feeds();

  const ChangeFeedAccess& access() const { return access_; }

 private:
  const ChangeFeedAccess& access_;
  const FeedHubHooks hooks_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<FeedSubscription::Shared>> feeds_;
};

}  // namespace vorlisk
