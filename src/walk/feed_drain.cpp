/*
 * A reader thread appends what the feed yields to a bounded buffer, and the taker swaps that
 * buffer out under the same mutex. One condition variable wakes the taker, the other cuts the
 * reader's pause short at destruction. A read error ends the thread.
 */
#include "walk/feed_drain.h"

#include <algorithm>
#include <utility>

namespace vorlisk {

FeedDrain::FeedDrain(ChangeFeed& feed, Options options) : feed_(feed), options_(std::move(options)) {
  reader_ = std::thread([this] { run(); });
}

FeedDrain::~FeedDrain() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  // A read already under way is not interrupted, so this waits until it returns.
  reader_.join();
}

void FeedDrain::run() {
  std::vector<uint8_t> buffer(std::max<size_t>(options_.read_bytes, 1));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    if (options_.before_read) options_.before_read();
    Result<size_t> got = feed_.read(buffer, options_.wait);
    {
      std::lock_guard lock(mutex_);
      if (!got) {
        error_ = got.error();
      } else if (*got == 0) {
        continue;
      } else {
        const size_t n = std::min(*got, buffer.size());
        if (waiting_.size() + n > options_.max_waiting_bytes) {
          waiting_.clear();
          overflow_ = true;
        } else {
          waiting_.insert(waiting_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
      }
    }
    arrived_.notify_all();
    if (!got) return;
    // With the default 256 KiB buffer, a read below 128 KiB pauses 10 ms; a fuller one reads again
    // at once.
    if (*got < buffer.size() / 2 && options_.gather.count() > 0) {
      std::unique_lock lock(mutex_);
      stopping_.wait_for(lock, options_.gather, [&] { return stop_; });
    }
  }
}

FeedDrain::Taken FeedDrain::take(std::chrono::milliseconds wait, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, wait, [&] { return !waiting_.empty() || overflow_ || error_; });
  std::swap(bytes, waiting_);
  Taken taken;
  taken.overflow = std::exchange(overflow_, false);
  // Kept, unlike the overflow: the reader has ended, so later takes return at once with it.
  taken.error = error_;
  return taken;
}

}  // namespace vorlisk
