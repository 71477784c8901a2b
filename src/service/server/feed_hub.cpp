// A feed lives as long as a subscription holds it: its reader thread holds no
// reference of its own and is joined when the last subscription lets go.
#include "service/server/feed_hub.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "walk/feed_drain.h"

namespace vorlisk {

struct FeedSubscription::Shared {
  std::unique_ptr<ChangeFeed> feed;
  std::unique_ptr<FeedDrain> drain;  // reads `feed`; goes before it
  std::mutex mutex;
  std::vector<FeedSubscription*> subscribers;  // under mutex
  std::atomic<bool> stop{false};
  std::thread reader;
  std::function<void()> before_read;

  ~Shared() {
    stop.store(true);
    if (reader.joinable()) reader.join();
  }

  void run() {
    std::vector<uint8_t> bytes;
    while (!stop.load()) {
      const FeedDrain::Taken taken = drain->take(std::chrono::milliseconds(100), bytes);
      FeedBatch batch;
      parse_feed_events(bytes, batch);
      batch.overflow = batch.overflow || taken.overflow;
      if (batch.overflow || !batch.events.empty()) deliver_all(batch);
      if (taken.error && bytes.empty()) {
        // A feed that cannot be read any more: each location is read again
        // and waits for events that no longer come.
        FeedBatch lost;
        lost.overflow = true;
        deliver_all(lost);
        return;
      }
    }
  }

  void deliver_all(const FeedBatch& batch) {
    std::lock_guard lock(mutex);
    for (FeedSubscription* s : subscribers) s->deliver(batch);
  }
};

FeedSubscription::FeedSubscription(std::shared_ptr<Shared> feed) : feed_(std::move(feed)) {
  std::lock_guard lock(feed_->mutex);
  feed_->subscribers.push_back(this);
}

FeedSubscription::~FeedSubscription() {
  std::lock_guard lock(feed_->mutex);
  std::erase(feed_->subscribers, this);
}

void FeedSubscription::deliver(const FeedBatch& batch) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.overflow) return;  // all is read again anyway
    if (batch.overflow || waiting_.events.size() + batch.events.size() > FeedHub::MAX_WAITING_EVENTS) {
      waiting_ = FeedBatch{};
      waiting_.overflow = true;
    } else {
      waiting_.events.insert(waiting_.events.end(), batch.events.begin(), batch.events.end());
      waiting_.malformed += batch.malformed;
    }
  }
  arrived_.notify_all();
}

FeedBatch FeedSubscription::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, wait, [&] { return waiting_.overflow || !waiting_.events.empty(); });
  return std::exchange(waiting_, FeedBatch{});
}

Result<std::unique_ptr<FeedSubscription>> FeedHub::subscribe(const std::string& path) {
  const std::optional<uint64_t> fs = access_.file_system_of(path);
  // Without the file system's number the location has a feed of its own.
  const std::string key = fs ? "dev " + std::to_string(*fs) : "path " + path;
  std::lock_guard lock(mutex_);
  std::erase_if(feeds_, [](const auto& entry) { return entry.second.expired(); });
  if (std::shared_ptr<FeedSubscription::Shared> running = feeds_[key].lock()) {
    return std::make_unique<FeedSubscription>(std::move(running));
  }
  Result<std::unique_ptr<ChangeFeed>> opened = access_.open_feed(path);
  if (!opened) {
    feeds_.erase(key);
    return std::move(opened).take_error();
  }
  auto shared = std::make_shared<FeedSubscription::Shared>();
  shared->feed = std::move(*opened);
  shared->before_read = hooks_.before_read;
  auto subscription = std::make_unique<FeedSubscription>(shared);
  try {
    shared->drain = std::make_unique<FeedDrain>(*shared->feed, FeedDrain::Options{.before_read = shared->before_read});
    shared->reader = std::thread([raw = shared.get()] { raw->run(); });
  } catch (const std::system_error&) {
    feeds_.erase(key);
    return make_error("the helper could not start a reader for the change feed");
  }
  feeds_[key] = shared;
  return subscription;
}

size_t FeedHub::open_feeds() {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(feeds_.begin(), feeds_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

}  // namespace vorlisk
