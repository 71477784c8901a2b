// The volume registry: containment and equal roots, registration with absorption
// and stable ids, monitors (including a monitor that ends by itself), forget and
// the list of locations.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_access.h"
#include "support/read_time.h"
#include "support/app_fixture.h"
#include "app/cache_store.h"
#include "app/registry.h"
#include "query/query_state.h"
#include "app/runtime.h"
#include "index/roots.h"

namespace vorlisk {
namespace {

using testing::capture_stderr;
using testing::make_index;
using testing::RecordingSink;
using testing::TempDataDir;

// Checks root comparison on its own, then drives the registry functions on a real AppState and
// looks at what they leave in the shared volumes, monitors and query results. Registering gives
// out ids and may replace or absorb older locations; forgetting removes one. The monitor tests
// pass make_app a callback that runs as the monitor's body, so the test decides when a monitor
// reports, ends or waits for its stop flag. Those callbacks hold references to locals of the test,
// so each test has its monitors ended and waits for the background threads before it returns.
TEST(RootsTest, ContainmentTable) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // Roots with a drive or a leading double backslash fold ASCII letters and take either slash as
  // separator; roots starting with "/" compare bytes and know only "/". Unless the root ends in a
  // separator, the byte after it must be one: C:\Data is 7 bytes long, so C:\Data2 fails on the
  // "2" in eighth place, while C:\Data/x passes.
  const Case cases[] = {
      {"C:\\Data2", "C:\\Data", false},
      {"C:\\Data/x", "C:\\Data", true},
      {"c:\\data\\x", "C:\\Data", true},
      {"c:\\data", "C:\\Data", false},   // equal roots never contain each other
      {"C:\\Data", "C:\\Data", false},
      {"C:", "C:", false},
      {"C:\\Users\\Ann", "C:", true},
      {"C:Users", "C:", false},
      {"C:\\übung\\x", "C:\\Übung", false},  // non-ASCII letters are compared exactly
      {"C:\\Übung\\x", "C:\\Übung", true},
      {"D:\\dataX", "D:\\data\\", false},
      {"D:\\data\\X", "D:\\data\\", true},  // a root ending in "\" takes any next byte
      {"\\\\srv\\share\\a", "\\\\srv\\share", true},
      {"/home/ann/x", "/home/ann", true},
      {"/home/anna", "/home/ann", false},
      {"/x", "/", true},  // a root ending in its own separator contains all below it
      {"/home/ann/x", "/", true},
      {"/", "/", false},
      {"/home\\x", "/home", false},  // a backslash inside a POSIX name is no separator
      {"/home/x", "/home/", true},
      {"/home/Ann/x", "/home/ann", false},  // POSIX names are bytes: never folded
      {"/HOME/ann/x", "/home/ann", false},
      {"D:/data/x", "D:/data/", true},
      // A root whose length ends inside a two-byte character of the path.
      {"C:\\\xc3\xa9x", "C:\\\xc3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_within_root(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
  EXPECT_TRUE(roots_equal("C:\\Data", "c:\\DATA"));
  EXPECT_FALSE(roots_equal("D:\\Ärger", "D:\\ärger"));
  EXPECT_FALSE(roots_equal("C:", "C:\\"));
  EXPECT_FALSE(roots_equal("/x/Data", "/x/data"));
  EXPECT_TRUE(roots_equal("/x/Data", "/x/Data"));
}

class RegistryTest : public ::testing::Test {
 protected:
  AppState& state() { return app.state(); }
  // Must stay above app: members are initialised in the order they are declared, and
  // make_app(sink) needs the sink to exist already.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TempDataDir data;
  AppHandle app = testing::make_app(sink);
  // Runs while the members are still alive, so no background thread of the app outlasts the
  // fixture's data.
  void TearDown() override { app.wait_background_threads(); }
};

// Forgetting 2 does not free it: E: gets 3, and d:, the same root as the forgotten D:, gets 4
// instead of its old id. An id kept from before a forget therefore cannot come to mean another
// location.
TEST_F(RegistryTest, IdsAreGivenInOrderAndNeverReused) {
  EXPECT_EQ(register_volume(state(), make_index("C:")).vol, 1u);
  EXPECT_EQ(register_volume(state(), make_index("D:")).vol, 2u);
  ASSERT_TRUE(cmd_forget_volume(state(), 2).ok());
  EXPECT_EQ(register_volume(state(), make_index("E:")).vol, 3u);
  EXPECT_EQ(register_volume(state(), make_index("d:")).vol, 4u);
}

TEST_F(RegistryTest, EqualRootKeepsIdStopsOldMonitorAndEmptiesResults) {
  ASSERT_EQ(register_volume(state(), make_index("C:")).vol, 1u);
  // A monitor entry as start_volume_monitor leaves it, without a thread.
  SharedFlag stop = make_shared_flag(false);
  // The test keeps its own handle on the stop flag, since the entry is gone from the map by the
  // time the flag is checked.
  state().monitors.lock()->emplace(1, MonitorEntry{stop, make_shared_flag(true)});
  // Puts one hit in the results beforehand; with an empty list the later check would pass even if
  // registering cleared nothing.
  state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{1, 0});

  // The new index differs from the old in the spelling of its root and in its two files, so the
  // checks on "c:" and the count of 2 show that the whole index was replaced under id 1, not just
  // kept.
  VolumeIndex rescan = make_index("c:", {{100, ROOT_FRN, "a.txt"}, {101, ROOT_FRN, "b.txt"}});
  Registration reg = register_volume(state(), std::move(rescan));
  EXPECT_EQ(reg.vol, 1u);
  EXPECT_TRUE(reg.absorbed.empty());
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(state().monitors.lock()->empty());
  EXPECT_TRUE(state().areas.get<QueryState>().results.lock()->hits.empty());
  // Holds the volumes to the end of the test, so calls that need them belong above this line.
  auto volumes = state().volumes.lock();
  ASSERT_EQ(volumes->size(), 1u);
  EXPECT_EQ(volumes->at(1).root, "c:");
  EXPECT_EQ(volumes->at(1).files, 2u);
}

TEST_F(RegistryTest, NestedRootsAreAbsorbedWithMonitorCacheLineAndEvent) {
  // The second root differs in letter case and uses "/", so both the folding and the second
  // separator must work for it to be absorbed by D:\data.
  const char* nested[] = {"D:\\data\\x", "d:\\DATA/y"};
  // Near misses: D:\database starts with the same text but goes on with "b" where a separator is
  // needed, and C:\data\x has the same folders on another drive.
  const char* kept[] = {"D:\\database", "C:\\data\\x"};
  std::vector<VolumeId> nested_ids;
  std::vector<SharedFlag> stops;
  for (const char* root : nested) {
    VolumeId id = register_volume(state(), make_index(root)).vol;
    nested_ids.push_back(id);
    // The cache file has to be there before the outer root is registered, or the check that it is
    // gone would prove nothing. The temporary lock lasts until the save returns, which keeps the
    // reference from at(id) valid.
    ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), state().volumes.lock()->at(id)).ok());
    stops.push_back(make_shared_flag(false));
    state().monitors.lock()->emplace(id, MonitorEntry{stops.back(), make_shared_flag(true)});
  }
  for (const char* root : kept) register_volume(state(), make_index(root));

  Registration reg;
  // Given a line sink and the data folder, registering raises the stop flags, deletes the caches
  // and writes the lines itself. The absorbed roots come back in the result.
  std::string err = capture_stderr([&] { reg = register_volume(state(), make_index("D:\\data"), *stderr_line_sink(), data.data_dir()); });
  ASSERT_EQ(reg.absorbed.size(), 2u);
  // Events are a separate step for the caller. Since exactly two are counted below,
  // register_volume has sent none of its own.
  emit_index_removed(app, reg.absorbed);

  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(stops[i]->load()) << nested[i];
    EXPECT_FALSE(std::filesystem::exists(*index_cache_path(data.data_dir(), nested[i]))) << nested[i];
    EXPECT_NE(err.find(std::string("[") + nested[i] + "] absorbed into D:\\data (index + cache removed)\n"),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(state().monitors.lock()->empty());
  auto events = sink->named("index-removed");
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> payloads = {events[0].payload, events[1].payload};
  // Sorting makes the check independent of the order of absorption. The payloads first differ at
  // the drive letter, and "D" sorts before "d" by byte value.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads[0], "{\"root\":\"D:\\\\data\\\\x\",\"vol\":1,\"into\":\"D:\\\\data\"}");
  EXPECT_EQ(payloads[1], "{\"root\":\"d:\\\\DATA/y\",\"vol\":2,\"into\":\"D:\\\\data\"}");

  auto volumes = state().volumes.lock();
  std::vector<std::string> roots;
  for (auto& [id, index] : *volumes) roots.push_back(index.root);
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"C:\\data\\x", "D:\\data", "D:\\database"}));
}

// Comparing roots folds ASCII letters only, so these two get an id and an index each, while the
// cache name folds Ä as well. Saved into one data folder, the later cache takes the place of the
// earlier.
TEST_F(RegistryTest, RootsDifferingInNonAsciiCaseAreSeparateLocations) {
  VolumeId a = register_volume(state(), make_index("D:\\Ärger")).vol;
  VolumeId b = register_volume(state(), make_index("D:\\ärger")).vol;
  EXPECT_NE(a, b);
  EXPECT_EQ(state().volumes.lock()->size(), 2u);
  // ...but they share one cache file name (the full lower-casing).
  EXPECT_EQ(index_cache_file_name("D:\\Ärger"), index_cache_file_name("D:\\ärger"));
}

TEST_F(RegistryTest, ForgetUnknownIdAnswersNotFoundAndStillEmptiesResults) {
  register_volume(state(), make_index("C:"));
  state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{1, 0});
  // No volume has id 99, so nothing is removed and C: stays, yet the results are emptied all the
  // same. A caller that gets this error must not expect its old hits to be there.
  Result<std::string> r = cmd_forget_volume(state(), 99);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "volume not found");
  EXPECT_TRUE(state().areas.get<QueryState>().results.lock()->hits.empty());
  EXPECT_EQ(state().volumes.lock()->size(), 1u);
}

TEST_F(RegistryTest, ForgetRemovesIndexMonitorAndCacheFile) {
  VolumeId id = register_volume(state(), make_index("C:\\Users")).vol;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), state().volumes.lock()->at(id)).ok());
  SharedFlag stop = make_shared_flag(false);
  state().monitors.lock()->emplace(id, MonitorEntry{stop, make_shared_flag(true)});
  // Starts as an error, so the ok() check can pass only if the lambda really assigned the
  // command's answer.
  Result<std::string> r(make_error(""));
  std::string err = capture_stderr([&] { r = cmd_forget_volume(state(), id, *stderr_line_sink(), data.data_dir()); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "null");
  EXPECT_EQ(err, "[C:\\Users] forgotten (index + cache removed)\n");
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(state().volumes.lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(*index_cache_path(data.data_dir(), "C:\\Users")));
  // Forgetting sends no event, unlike absorption, whose caller announces each lost root with
  // index-removed.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(RegistryTest, ListIndexedSortsByRootBytesAndWritesExactRows) {
  EXPECT_EQ(cmd_list_indexed(state()), "[]");
  // Read before the first registration, so that the scan time in the row compared at the end does
  // not lie before it.
  const int64_t before = real_clock()->wall_now_ms();
  // register_volume itself does not refuse a nested root (its callers do), so
  // C:\Users registered after C: stays.
  for (const char* root : {"e:", "D:", "C:", "C:\\Users"}) register_volume(state(), make_index(root));
  std::vector<std::string> order;
  for (const ScanStats& row : list_scan_stats(state())) order.push_back(row.root);
  // C: precedes C:\Users because it is a prefix of it. e: comes last although it was registered
  // first, so the order is not that of the ids.
  EXPECT_EQ(order, (std::vector<std::string>{"C:", "C:\\Users", "D:", "e:"}));

  // Ids follow the order of registration, so 2, 3 and 4 are D:, C: and C:\Users. Only e: with id 1
  // is left, and the list is a single row.
  for (VolumeId id : {2u, 3u, 4u}) ASSERT_TRUE(cmd_forget_volume(state(), id).ok());
  {
    // The lock lives in its own block and is released before cmd_list_indexed reads the volumes.
    auto volumes = state().volumes.lock();
    VolumeIndex& index = volumes->at(1);
    // Fixed values for two fields of the row, so that it can be compared as exact text.
    index.elapsed_ms = 7;
    index.restored = true;
  }
  // the time of reading is the registration's
  EXPECT_NE(cmd_list_indexed(state()).find(",\"scanned_ms\":"), std::string::npos);
  EXPECT_EQ(testing::without_read_time(cmd_list_indexed(state()), before),
            "[{\"vol\":1,\"root\":\"e:\",\"files\":1,\"dirs\":0,\"total_bytes\":16,\"elapsed_ms\":7,"
            "\"method\":\"WALK\",\"live\":false,\"live_mode\":\"off\",\"live_reason\":\"no change journal\","
            "\"live_period_s\":0,\"restored\":true}]");
}

// A monitor that ended by itself must not keep its location listed as live,
// while its entry stays in the map (only stop and forget remove entries).
TEST(MonitorTest, LiveReportsWhetherTheMonitorThreadStillRuns) {
  std::mutex mutex;
  std::vector<MonitorStart> started;
  // Each monitor thread runs this callback. The mutex guards started, which two threads may fill
  // at the same time.
  AppHandle app = testing::make_app(nullptr, [&](AppHandle, MonitorStart start) {
    {
      std::lock_guard lock(mutex);
      started.push_back(start);
    }
    // Volume 1 runs until stopped; volume 2 ends at once, as on a journal error.
    if (start.vol == 1) {
      while (!start.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  AppState& state = app.state();
  register_volume(state, make_index("C:"));
  register_volume(state, make_index("D:"));
  start_volume_monitor(app, 1, U'C', 7, 1000);
  start_volume_monitor(app, 2, U'D', 8, 2000);
  // The thread of volume 2 ends at a moment of its own, so the test polls. If it never ended, the
  // bound would let the check on rows[1] fail instead of hanging.
  for (int i = 0; i < 60000 && volume_is_live(state, 2); ++i) {  // up to a minute
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Rows are sorted by root, so C: is rows[0] and D: is rows[1].
  auto rows = list_scan_stats(state);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].live) << "C: monitor still runs";
  EXPECT_FALSE(rows[1].live) << "D: monitor ended by itself";
  EXPECT_EQ(state.monitors.lock()->count(2), 1u) << "its entry stays";

  // Must come before the wait: the callback of volume 1 loops until its stop flag is raised, and
  // wait_background_threads would otherwise have no end to wait for.
  stop_volume_monitor(state, 1);
  app.wait_background_threads();
  EXPECT_FALSE(volume_is_live(state, 1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(started.size(), 2u);
  // Either thread may have recorded its start first, so volume 1 is looked up by its id and not by
  // position.
  for (const MonitorStart& s : started) {
    if (s.vol == 1) {
      EXPECT_EQ(s.letter, U'C');
      EXPECT_EQ(s.journal_id, 7u);
      EXPECT_EQ(s.start_usn, 1000u);
    }
  }
}

// A folder's feed monitor says what it is: until it does, its location is not
// live (nor a journal's); once it has said it is off, the card keeps its
// reason after the monitor has ended.
TEST(MonitorTest, AFeedMonitorsLocationTellsWhatTheFeedSaid) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string say;  // what the monitor of /feed-loc says next ("": nothing yet)
  // Acknowledges a word: set only after the monitor has written its report, so a test that has
  // seen it true can read the new state.
  bool said = false;
  AppHandle app = testing::make_app(nullptr, [&](AppHandle, MonitorStart start) {
    std::unique_lock lock(mutex);
    // Sleeps until there is a word to say or the monitor is stopped. Stop is checked first
    // afterwards, so a stopped monitor reports nothing.
    changed.wait(lock, [&] { return !say.empty() || start.stop->load(); });
    if (start.stop->load()) return;
    {
      // The report has a mutex of its own, apart from the one of this test, and mode and reason
      // are written together under it.
      std::lock_guard report(start.live->mutex);
      start.live->mode = say;
      start.live->reason = say == "off" ? "the file system takes no mark (a btrfs subvolume)" : "";
    }
    said = true;
    changed.notify_all();
    if (say == "off") return;  // the feed monitor ends
    // Having spoken once, the monitor listens only for its stop flag. A second word needs a new
    // monitor, which is why the test stops and starts it between words.
    changed.wait(lock, [&] { return start.stop->load(); });
  });
  AppState& state = app.state();
  const auto stats_now = [&] { return list_scan_stats(state).at(0); };
  // Hands one word to the monitor and returns once it is reported. said is lowered under the same
  // lock that sets the word, so an acknowledgement of the word before cannot end this wait early.
  const auto tell = [&](const std::string& what) {
    std::unique_lock lock(mutex);
    say = what;
    said = false;
    changed.notify_all();
    changed.wait(lock, [&] { return said; });
  };

  register_volume(state, make_index("/feed-loc"));
  start_volume_monitor(app, 1, 0, 0, 0, "/feed-loc");
  // The thread may already be running but has been given no word, so the location must count as
  // not live.
  ScanStats starting = stats_now();
  EXPECT_FALSE(starting.live);
  EXPECT_NE(starting.live_mode, LiveMode::journal);
  tell("feed");
  EXPECT_TRUE(stats_now().live);
  EXPECT_EQ(stats_now().live_mode, LiveMode::feed);
  EXPECT_EQ(stats_now().live_via, "");
  // Raises stop, then takes the mutex before notifying. Without that lock the notice could fall
  // between the monitor's look at the flag and its sleep, and be lost. Clearing the word matters
  // too: the next monitor would otherwise report the old one at once.
  const auto stop_saying = [&] {
    stop_volume_monitor(state, 1);
    {
      std::lock_guard lock(mutex);
      say.clear();
    }
    changed.notify_all();
    app.wait_background_threads();
  };
  stop_saying();

  // A subvolume the feed cannot mark, followed by its generations: live, and how.
  start_volume_monitor(app, 1, 0, 0, 0, "/feed-loc");
  // "generation" still counts as feed mode; only live_via tells it apart, and for the plain feed
  // above that text is empty.
  tell("generation");
  const ScanStats by_generation = stats_now();
  EXPECT_TRUE(by_generation.live);
  EXPECT_EQ(by_generation.live_mode, LiveMode::feed);
  EXPECT_EQ(by_generation.live_via, "btrfs generations");
  EXPECT_NE(scan_stats_json(by_generation).find("\"live_via\":\"btrfs generations\""), std::string::npos)
      << scan_stats_json(by_generation);
  stop_saying();

  start_volume_monitor(app, 1, 0, 0, 0, "/feed-loc");
  tell("off");
  // No stop is needed here, since the callback returns by itself after "off". Waiting first makes
  // sure that the reason is read after the monitor's end.
  app.wait_background_threads();
  ASSERT_FALSE(volume_is_live(state, 1));
  const ScanStats off = stats_now();
  EXPECT_FALSE(off.live);
  EXPECT_EQ(off.live_mode, LiveMode::off);
  EXPECT_EQ(off.live_reason, "the file system takes no mark (a btrfs subvolume)");
  // Comes after the reads: it removes the entry that an ended monitor leaves behind.
  stop_volume_monitor(state, 1);
}

TEST(MonitorTest, SecondStartForOneLocationRaisesTheFirstFlag) {
  std::mutex mutex;
  // Copies of the shared flags, so the first can still be read after the second start has replaced
  // its entry.
  std::vector<SharedFlag> flags;
  AppHandle app = testing::make_app(nullptr, [&](AppHandle, MonitorStart start) {
    {
      std::lock_guard lock(mutex);
      flags.push_back(start.stop);
    }
    while (!start.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  register_volume(app.state(), make_index("C:"));
  start_volume_monitor(app, 1, U'C', 1, 1);
  start_volume_monitor(app, 1, U'C', 1, 2);
  {
    auto monitors = app.state().monitors.lock();
    ASSERT_EQ(monitors->size(), 1u);
    // A lowered flag in the only entry means it belongs to the second start.
    EXPECT_FALSE(monitors->at(1).stop->load());
  }
  // The first monitor ends on its raised flag; the second runs on.
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard lock(mutex);
    if (flags.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(volume_is_live(app.state(), 1));
  // Both flags end up raised by different calls, the first by the second start and the second by
  // this stop. The order in which the threads recorded them therefore does not matter below.
  stop_volume_monitor(app.state(), 1);
  app.wait_background_threads();
  std::lock_guard lock(mutex);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_TRUE(flags[0]->load());
  EXPECT_TRUE(flags[1]->load());
}

}  // namespace
}  // namespace vorlisk
