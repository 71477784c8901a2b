// The monitor's batch step under a hand-driven clock (coalescing of the
// announcements, dropped batches), and both modes run to their end on the test's
// thread: the direct read over a scripted journal and the helper watch over a
// scripted connection.
#include <gtest/gtest.h>

#include "monitor/support/fake_journal.h"
#include "monitor/support/fake_location.h"
#include "monitor/support/scripted_platform.h"
#include "monitor/volume_monitor.h"
#include "support/fake_clock.h"
#include "support/memory_stream.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocation;
using Clock = std::chrono::steady_clock;

struct Harness {
  FakeLocation location{testing::small_drive_index()};
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  Clock::time_point t0 = clock->steady_now();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  MonitorJob job{3, 'D', 7, 100, stop};
  MonitorState state{0, false, t0};

  MonitorEnvironment env() { return MonitorEnvironment{platform, {}, clock}; }
  std::vector<std::string> lines() const { return platform->lines_written(); }
  bool batch_at(std::chrono::milliseconds t, std::vector<JournalChange> changes, uint64_t next_usn = 200) {
    clock->set_steady(t0 + t);
    return apply_monitor_batch(location, job, MonitorBatch{std::move(changes), next_usn}, state, env());
  }
  uint64_t cursor() {
    return location.read<uint64_t>([](const VolumeIndex& i) { return i.usn_cursor; });
  }
};

JournalChange new_file(Frn frn, const char* name, uint64_t size = 10) {
  return JournalUpsert{frn, 30, name, false, size, 5000};
}

TEST(MonitorBatch, AnnouncementsAreCoalescedToOnePer300Ms) {
  Harness h;
  // Within 300 ms of the start: applied, not announced.
  ASSERT_TRUE(h.batch_at(100ms, {new_file(40, "b.txt")}));
  EXPECT_TRUE(h.location.payloads.empty());
  EXPECT_TRUE(h.state.dirty);
  // An empty batch 300 ms after the start carries the pending announcement.
  ASSERT_TRUE(h.batch_at(300ms, {}, 210));
  ASSERT_EQ(h.location.payloads.size(), 1u);
  EXPECT_EQ(h.location.payloads[0], R"({"vol":3,"drive":"D","files":2,"dirs":1,"total_bytes":110,"changes":1})");
  EXPECT_EQ(h.cursor(), 210u);

  // After a quiet period two batches 100 ms apart: the first is announced at
  // once, the second waits for a batch 300 ms after that announcement.
  ASSERT_TRUE(h.batch_at(2000ms, {new_file(41, "c.txt"), new_file(42, "d.txt")}));
  ASSERT_EQ(h.location.payloads.size(), 2u);
  EXPECT_NE(h.location.payloads[1].find(R"("changes":3})"), std::string::npos);
  ASSERT_TRUE(h.batch_at(2100ms, {JournalDelete{41}}));
  ASSERT_TRUE(h.batch_at(2299ms, {}));
  EXPECT_EQ(h.location.payloads.size(), 2u);
  ASSERT_TRUE(h.batch_at(2300ms, {}));
  ASSERT_EQ(h.location.payloads.size(), 3u);
  EXPECT_NE(h.location.payloads[2].find(R"("files":3,"dirs":1,"total_bytes":120,"changes":4})"), std::string::npos);

  // Nothing pending: an empty batch only moves the cursor.
  ASSERT_TRUE(h.batch_at(5000ms, {}, 999));
  EXPECT_EQ(h.location.payloads.size(), 3u);
  EXPECT_EQ(h.cursor(), 999u);

  // A clock reading before the last announcement counts as no time passed.
  ASSERT_TRUE(h.batch_at(1000ms, {new_file(43, "e.txt")}));
  EXPECT_EQ(h.location.payloads.size(), 3u);
  EXPECT_EQ(h.lines().back(), "[D:] + D:\\Docs\\e.txt\n");
}

TEST(MonitorBatch, BatchThatChangesNothingStillLeadsToAnAnnouncement) {
  Harness h;
  // The same size and time the record has: not counted, yet announced.
  ASSERT_TRUE(h.batch_at(400ms, {JournalModified{31, 100, 1000}}));
  ASSERT_EQ(h.location.payloads.size(), 1u);
  EXPECT_NE(h.location.payloads[0].find(R"("changes":0})"), std::string::npos);
  EXPECT_TRUE(h.lines().empty());
}

TEST(MonitorBatch, BatchIsDroppedWhenTheLocationIsGoneOrTheFlagWasRaised) {
  Harness h;
  h.stop->store(true);  // a rescan raised it before this batch got the lock
  EXPECT_FALSE(h.batch_at(400ms, {new_file(40, "late.txt")}, 555));
  EXPECT_EQ(h.cursor(), 0u);
  EXPECT_EQ(h.location.read<uint64_t>([](const VolumeIndex& i) { return i.files; }), 1u);
  EXPECT_FALSE(h.state.dirty);

  Harness forgotten;
  forgotten.location.locked([](std::optional<VolumeIndex>& i) { i.reset(); });
  EXPECT_FALSE(forgotten.batch_at(400ms, {new_file(40, "late.txt")}));
  EXPECT_EQ(forgotten.state.changes, 0u);
  EXPECT_TRUE(forgotten.location.payloads.empty());
}

// --- both modes to their end ---

// The volume of drive D opens (or is refused), with the scripted journal; the
// helper socket is the test's (unset: nobody listens).
struct ModeRun {
  Harness h;
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(100);
  std::shared_ptr<testing::FakeFiles> files = std::make_shared<testing::FakeFiles>();
  bool volume_opens = true;

  void run() {
    h.clock = nullptr;  // the real one
    h.platform->volume = [this](char32_t letter) -> VolumeOpenOutcome {
      EXPECT_EQ(letter, U'D');
      if (!volume_opens) return {std::nullopt, SYS_ERROR_ACCESS_DENIED};
      return {testing::fake_volume(journal, files)};
    };
    volume_monitor(h.location, h.job, h.env());
  }
};

TEST(VolumeMonitor, DirectModeAppliesUntilTheReadFails) {
  ModeRun m;
  m.files->set(40, {2048, 116'444'736'000'000'000ULL + 20'000});
  m.journal->push({testing::journal_output(
      300, {testing::usn_record({40, 30, 0x100, 0x20, u"new.bin"}), testing::usn_record({31, 30, 0x200, 0x20, u"a.txt"})})});
  m.journal->push({"", 1181});
  m.run();
  EXPECT_EQ(m.h.lines(), (std::vector<std::string>{
                                 "[D:] live monitoring started\n",
                                 "[D:] + D:\\Docs\\new.bin\n",
                                 "[D:] - D:\\Docs\\a.txt\n",
                                 "[D:] monitor stopped: journal read failed (Win32 error 1181)\n",
                                 "[D:] live monitoring ended\n",
                             }));
  EXPECT_EQ(m.h.cursor(), 300u);
  // The read starts at the job's USN and follows the returned one.
  auto requests = m.journal->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0][0], 100);
  EXPECT_EQ(requests[1][0] | (requests[1][1] << 8), 300);
}

TEST(VolumeMonitor, HelperModeFollowsChangesUntilAnUnexpectedReply) {
  ModeRun m;
  m.volume_opens = false;
  auto* stream = new testing::MemoryStream();
  stream->add_reply(HandshakeReply{});
  stream->add_reply(ChangesReply{{}, 150});
  stream->add_reply(ChangesReply{{JournalUpsert{44, 30, "via.txt", false, 7, 0}}, 160});
  stream->add_reply(ProgressReply{1, 2});
  std::string written;
  m.h.platform->helper_socket = [stream, &written]() -> Result<std::unique_ptr<ByteStream>> {
    // Keeps what the monitor wrote when it closes the connection.
    struct Keep final : ByteStream {
      Keep(testing::MemoryStream* s, std::string* w) : s(s), w(w) {}
      ~Keep() override {
        *w = s->output;
        delete s;
      }
      StreamIo read_some(void* b, size_t n) override { return s->read_some(b, n); }
      StreamIo write_some(const void* b, size_t n) override { return s->write_some(b, n); }
      testing::MemoryStream* s;
      std::string* w;
    };
    return std::unique_ptr<ByteStream>(new Keep(stream, &written));
  };
  m.run();
  EXPECT_EQ(m.h.lines(), (std::vector<std::string>{
                                 "[D:] live monitoring started (via Vorlisk Helper)\n",
                                 "[D:] + D:\\Docs\\via.txt\n",
                                 "[D:] helper monitor stopped: unexpected reply mid-watch\n",
                                 "[D:] live monitoring ended\n",
                             }));
  EXPECT_EQ(m.h.cursor(), 160u);
  // After the handshake, the Watch request: drive D, journal 7, start USN 100.
  const std::string watch = "15 00 00 00 02 00 00 00 44 07 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00";
  ASSERT_EQ(written.size(), 12u + 25u);
  EXPECT_EQ(testing::hex(written.substr(0, 8)), "08 00 00 00 00 00 00 00") << "the handshake first";
  EXPECT_EQ(testing::hex(written.substr(12)), watch);
}

TEST(VolumeMonitor, NeitherVolumeNorHelperGivesOneLine) {
  ModeRun m;
  m.volume_opens = false;
  m.run();
  EXPECT_EQ(m.h.lines(),
            (std::vector<std::string>{"[D:] monitor could not open volume: Access denied opening volume D: — "
                                      "administrator rights are required. (helper service not reachable: No such "
                                      "file or directory (os error 2))\n"}));
}

}  // namespace
}  // namespace vorlisk
