// The monitor on its own thread over a journal that serves batches on a timer:
// the batches reach the index, the announcements keep 300 ms apart, a raised
// flag ends the thread, and a batch that a rescan overtook is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "monitor/support/fake_journal.h"
#include "monitor/support/fake_location.h"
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
  testing::Lines lines;
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(100, 10ms);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<Clock::time_point> emitted;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      MonitorEnvironment env;
      env.error_line = lines.writer();
      env.open_volume = [this](char) -> Result<VolumeHandle> { return testing::fake_volume(journal); };
      volume_monitor(location, MonitorJob{1, 'D', 7, 100, stop}, env);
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
  while (m.journal->pending() > 0 && Clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(400ms);  // idle batches carry the last announcement
  m.stop->store(true);
  m.join();

  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.dirs; }), 13u);
  EXPECT_EQ(m.location.read<uint64_t>([](const VolumeIndex& i) { return i.usn_cursor; }), 211u);
  std::vector<std::string> payloads = m.location.payloads_copy();
  // 600 ms of changes and the pending one after them: two or three events,
  // the last one counting all twelve.
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_LE(payloads.size(), 3u);
  EXPECT_NE(payloads.back().find(R"("changes":12})"), std::string::npos) << payloads.back();
  std::vector<Clock::time_point> times = m.location.emit_times_copy();
  EXPECT_GE(times.front() - started, 300ms);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 300ms);
  EXPECT_EQ(m.lines.all().back(), "[D:] live monitoring ended\n");
}

TEST(VolumeMonitorThread, RaisedFlagEndsTheThreadAfterTheRunningRead) {
  Monitor m;
  m.start();
  std::this_thread::sleep_for(50ms);  // a few idle reads
  m.stop->store(true);
  auto raised = Clock::now();
  m.join();
  EXPECT_LT(Clock::now() - raised, 200ms);
  EXPECT_EQ(m.lines.all(), (std::vector<std::string>{"[D:] live monitoring started\n", "[D:] live monitoring ended\n"}));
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
  EXPECT_EQ(m.lines.all(), (std::vector<std::string>{"[D:] live monitoring started\n", "[D:] live monitoring ended\n"}));
}

}  // namespace
}  // namespace vorlisk
