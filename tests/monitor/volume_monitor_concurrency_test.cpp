// The monitor on its own thread over a journal that serves batches on a timer:
// the batches reach the index, the announcements keep 300 ms apart, a raised
// flag ends the thread, and a batch that a rescan overtook is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "monitor/support/fake_journal.h"
#include "monitor/support/fake_location.h"
#include "monitor/support/scripted_platform.h"
#include "monitor/volume_monitor.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
using testing::journal_output;
using testing::JournalReply;
using testing::usn_record;
using Clock = std::chrono::steady_clock;

struct Monitor {
  testing::FakeLocation location{testing::small_drive_index()};
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>();
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(100, 10ms);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  // The clock reading the monitor took last: the one an announcement is judged
  // by, so a thread held up between reading and announcing does not blur it.
  std::mutex clock_mutex;
  Clock::time_point last_reading;
  // The real clock, its last steady reading kept.
  struct RecordingClock final : vorlisk::Clock {
    explicit RecordingClock(Monitor& m) : monitor(m) {}
    SteadyTime steady_now() const override {
      std::lock_guard<std::mutex> lock(monitor.clock_mutex);
      return monitor.last_reading = real_clock()->steady_now();
    }
    int64_t wall_now_ms() const override { return real_clock()->wall_now_ms(); }
    void sleep_for(std::chrono::milliseconds d) const override { real_clock()->sleep_for(d); }
    bool sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>& s) const override {
      return real_clock()->sleep_unless_stopped(d, s);
    }
    Monitor& monitor;
  };
  std::shared_ptr<const vorlisk::Clock> clock = std::make_shared<RecordingClock>(*this);

  void start() {
    location.stamp = [this] {
      std::lock_guard<std::mutex> lock(clock_mutex);
      return last_reading;
    };
    platform->volume = [this](char32_t) -> VolumeOpenOutcome { return {testing::fake_volume(journal)}; };
    thread = std::thread([this] {
      volume_monitor(location, MonitorJob{1, 'D', 7, 100, stop}, MonitorEnvironment{platform, {}, clock});
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Monitor() {
    stop->store(true);
    join();
  }
};

std::string create(uint64_t frn, std::u16string name) { return usn_record({frn, 30, 0x100, 0x10, std::move(name)}); }

TEST(VolumeMonitorThread, TimedBatchesAreAppliedAndAnnouncedAtMostEvery300Ms) {
  Monitor m;
  // Twelve batches of one folder each, 50 ms apart: about 600 ms of changes.
  for (uint64_t i = 0; i < 12; ++i) {
    m.journal->push(JournalReply{journal_output(200 + i, {create(100 + i, u"d" + std::u16string(1, u'a' + i))}), 0, 50ms});
  }
  auto started = Clock::now();
  m.start();
  // Idle batches carry the last announcement (the thread runs at background
  // priority: on a busy machine it may take a while).
  auto announced_all = [&] {
    auto p = m.location.payloads_copy();
    return !p.empty() && p.back().find(R"("changes":12})") != std::string::npos;
  };
  while (!announced_all() && Clock::now() - started < 60s) std::this_thread::sleep_for(5ms);
  m.stop->store(true);
  m.join();

  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.dirs; }), 13u);
  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.usn_cursor; }), 211u);
  std::vector<std::string> payloads = m.location.payloads_copy();
  // At least 600 ms of changes: one event at 300 ms or later, and one for the
  // rest, the last counting all twelve.
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_NE(payloads.back().find(R"("changes":12})"), std::string::npos) << payloads.back();
  std::vector<Clock::time_point> times = m.location.emit_times_copy();
  EXPECT_GE(times.front() - started, 300ms);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 300ms);
  EXPECT_EQ(m.platform->lines_written().back(), "[D:] live monitoring ended\n");
}

TEST(VolumeMonitorThread, RaisedFlagEndsTheThreadAfterTheRunningRead) {
  Monitor m;
  m.start();
  std::this_thread::sleep_for(50ms);  // a few idle reads
  m.stop->store(true);
  auto raised = Clock::now();
  m.join();
  EXPECT_LT(Clock::now() - raised, 5s) << "at the end of the read under way (10 ms when idle)";
  EXPECT_EQ(m.platform->lines_written(), (std::vector<std::string>{"[D:] live monitoring started\n", "[D:] live monitoring ended\n"}));
}

TEST(VolumeMonitorThread, BatchOvertakenByARescanIsDropped) {
  Monitor m;
  // The read that is under way when the rescan happens returns a batch for the
  // old index 200 ms later.
  m.journal->push(JournalReply{journal_output(500, {create(77, u"late")}), 0, 200ms});
  m.start();
  while (m.journal->requests().empty()) std::this_thread::sleep_for(1ms);
  // The rescan: under the volumes lock the new index replaces the old one and
  // the old monitor's flag is raised.
  m.location.locked([&](std::optional<VolumeIndex>& index) {
    index = testing::small_drive_index();
    m.stop->store(true);
  });
  m.join();
  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.dirs; }), 1u);
  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.usn_cursor; }), 0u);
  EXPECT_EQ(m.platform->lines_written(), (std::vector<std::string>{"[D:] live monitoring started\n", "[D:] live monitoring ended\n"}));
}

}  // namespace
}  // namespace vorlisk
