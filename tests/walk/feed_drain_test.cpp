// The feed's drain against a scripted feed: what it read comes out whole and
// in order; past its bound everything waiting is dropped and the next take
// says so, while later reads wait again; a feed that fails is reported after
// the bytes read before.
#include "walk/feed_drain.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vorlisk {
namespace {

// Hands out the scripted reads one by one (an error text for a failed read);
// blocks a read while the gate is closed.
class ScriptedFeed final : public ChangeFeed {
 public:
  struct Step {
    std::vector<uint8_t> bytes;
    std::string error;
  };

  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
  }
  size_t left() {
    std::lock_guard lock(mutex_);
    return steps_.size();
  }
  Result<size_t> read(std::span<uint8_t> buffer, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !steps_.empty(); })) return size_t{0};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    changed_.notify_all();
    if (!step.error.empty()) return make_error(step.error);
    std::copy(step.bytes.begin(), step.bytes.end(), buffer.begin());
    return step.bytes.size();
  }
  bool reports_target() const override { return true; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
};

std::vector<uint8_t> bytes_of(uint8_t value, size_t n) { return std::vector<uint8_t>(n, value); }

// Takes until `want` bytes came or the drain reports something.
FeedDrain::Taken take_all(FeedDrain& drain, size_t want, std::vector<uint8_t>& got) {
  got.clear();
  std::vector<uint8_t> bytes;
  for (;;) {
    FeedDrain::Taken taken = drain.take(std::chrono::seconds(10), bytes);
    got.insert(got.end(), bytes.begin(), bytes.end());
    if (taken.overflow || taken.error || got.size() >= want) return taken;
  }
}

TEST(FeedDrain, HandsOutWhatItReadInOrder) {
  ScriptedFeed feed;
  FeedDrain drain(feed, FeedDrain::Options{.read_bytes = 64, .max_waiting_bytes = 1024, .wait = std::chrono::milliseconds(20)});
  feed.push({bytes_of(1, 10), ""});
  feed.push({bytes_of(2, 20), ""});
  feed.push({bytes_of(3, 5), ""});
  std::vector<uint8_t> got;
  const FeedDrain::Taken taken = take_all(drain, 35, got);
  EXPECT_FALSE(taken.overflow);
  EXPECT_FALSE(taken.error);
  std::vector<uint8_t> want = bytes_of(1, 10);
  for (uint8_t v : bytes_of(2, 20)) want.push_back(v);
  for (uint8_t v : bytes_of(3, 5)) want.push_back(v);
  EXPECT_EQ(got, want);
}

// Nobody takes while the reads pass the bound: what waited is dropped, the
// next take says so, and what is read after it waits again.
TEST(FeedDrain, PastItsBoundItDropsWhatWaitsAndSaysSo) {
  ScriptedFeed feed;
  std::mutex mutex;
  std::condition_variable counted;
  int reads_begun = 0;
  const auto count_read = [&] {
    std::lock_guard lock(mutex);
    ++reads_begun;
    counted.notify_all();
  };
  FeedDrain drain(feed, FeedDrain::Options{.read_bytes = 64,
                                           .max_waiting_bytes = 100,
                                           .wait = std::chrono::milliseconds(20),
                                           .before_read = count_read});
  feed.push({bytes_of(1, 60), ""});
  feed.push({bytes_of(2, 60), ""});  // 120 > 100: both dropped
  {
    // The third read begins once the second one's bytes are in.
    std::unique_lock lock(mutex);
    counted.wait(lock, [&] { return reads_begun >= 3; });
  }
  std::vector<uint8_t> bytes;
  FeedDrain::Taken taken = drain.take(std::chrono::seconds(10), bytes);
  EXPECT_TRUE(taken.overflow);
  EXPECT_TRUE(bytes.empty());
  feed.push({bytes_of(3, 30), ""});
  std::vector<uint8_t> got;
  taken = take_all(drain, 30, got);
  EXPECT_FALSE(taken.overflow);
  EXPECT_EQ(got, bytes_of(3, 30));
}

TEST(FeedDrain, AFailedReadIsReportedAfterWhatCameBefore) {
  ScriptedFeed feed;
  FeedDrain drain(feed, FeedDrain::Options{.read_bytes = 64, .max_waiting_bytes = 1024, .wait = std::chrono::milliseconds(20)});
  feed.push({bytes_of(7, 8), ""});
  feed.push({{}, "change feed read failed: gone"});
  feed.push({bytes_of(8, 8), ""});  // never read: the drain stops at the failure
  std::vector<uint8_t> got;
  FeedDrain::Taken taken = take_all(drain, 9, got);
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(*taken.error, "change feed read failed: gone");
  EXPECT_EQ(got, bytes_of(7, 8));
  EXPECT_EQ(feed.left(), 1u);
}

}  // namespace
}  // namespace vorlisk
