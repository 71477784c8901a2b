// The reading of a change feed (platform/change_feed.h) on a thread of its own
// that does nothing else: it empties the kernel's queue as fast as events come
// and keeps what it read, as the kernel laid it out, until the feed's user takes
// it. The user translates and applies at its own pace without the kernel's
// queue filling up behind it in a burst.
//
// What waits is bounded (Options::max_waiting_bytes). A read that would pass
// the bound drops everything waiting, itself included, and the next take says
// so as the kernel says it of its own queue (an overflow): nothing tells what
// was lost, so the location is read again. Reads after it wait again.
//
// The thread takes the priority of the thread that makes the drain: make it
// outside background mode, so that the reading keeps up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/change_feed.h"

namespace vorlisk {

class FeedDrain {
 public:
  struct Options {
    size_t read_bytes = 256 * 1024;               // one read of the kernel's queue
    size_t max_waiting_bytes = 32 * 1024 * 1024;  // about 300,000 events
    std::chrono::milliseconds wait{100};          // how long one kernel read waits
    // After a read that left the buffer mostly empty, how long the next one
    // waits before it reads: a writer is not woken for each event, and the
    // kernel merges the events of one name that wait unread (a file's create,
    // writes and close become one), far below what fills its queue.
    std::chrono::milliseconds gather{10};
    // Called on the reading thread before each read (tests stop the reader here).
    std::function<void()> before_read;
  };

  // What one take answers.
  struct Taken {
    bool overflow = false;               // bytes were dropped since the last take
    std::optional<std::string> error;    // the feed cannot be read any more (after the bytes below)
  };

  // Starts reading `feed`, which must outlive the drain.
  FeedDrain(ChangeFeed& feed, Options options);
  ~FeedDrain();
  FeedDrain(const FeedDrain&) = delete;
  FeedDrain& operator=(const FeedDrain&) = delete;

  // Waits up to `wait` for bytes; puts all that wait (whole events, in the
  // order read) into `bytes` (cleared first, its room kept for later reads).
  // Nothing in `bytes` and an empty answer: nothing came in time.
  Taken take(std::chrono::milliseconds wait, std::vector<uint8_t>& bytes);

 private:
  void run();

  ChangeFeed& feed_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable stopping_;
  std::vector<uint8_t> waiting_;  // under mutex_
  bool overflow_ = false;         // under mutex_
  std::optional<std::string> error_;  // under mutex_
  bool stop_ = false;             // under mutex_
  std::thread reader_;
};

}  // namespace vorlisk
