// The scan commands with fake scanners: drive letters, argument errors, the
// COVERED refusal, failures that register nothing, journals and monitors,
// absorption events, cache saves, and the progress emitter with its arithmetic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/file_access.h"
#include "support/read_time.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "app/cache_store.h"
#include "app/registry.h"
#include "query/query_state.h"
#include "app/runtime.h"
#include "scan/commands/scan_commands.h"
#include "scan/commands/progress_emitter.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using testing::make_index;
using testing::RecordingSink;
using testing::TempDataDir;
using namespace std::chrono_literals;

// Fakes stand in for the scanners, the platform and the monitor body, while registry, cache files
// and background threads are those of the application. The order of the members matters: the
// initialiser of app reads data, sink and lines, so these must be declared, and thus built, before
// it.
class ScanCommandsTest : public ::testing::Test {
 protected:
  // Save threads and monitor bodies may still run when a test body returns, and they use the data
  // directory and monitors_started. They have to end here, before the members are destroyed.
  void TearDown() override { app.wait_background_threads(); }

  // A drive scanner that answers an index of the root it was given.
  Scanners drive_answering(std::optional<JournalPosition> journal = std::nullopt) {
    Scanners s;
    s.drive = [this, journal](char32_t letter, ScanProgress&) -> Result<VolumeIndex> {
      // Keeps the letter as the scanner received it, so a test can tell what scan_drive changed
      // before the call.
      letters.push_back(letter);
      VolumeIndex index = make_index(utf8_of(letter) + ":", {{100, ROOT_FRN, "a.txt"}}, METHOD_MFT);
      index.elapsed_ms = 5;
      index.journal = journal;
      // The cursor goes with the journal: it starts at next_usn, so the index counts as holding
      // everything up to that position. Without a journal both stay unset and no monitor is
      // expected.
      if (journal) index.usn_cursor = journal->next_usn;
      return index;
    };
    return s;
  }
  Scanners folder_answering() {
    Scanners s;
    s.folder = [this](std::string_view path, ScanProgress&) -> Result<VolumeIndex> {
      // Records the path after scan_path has normalised it. The answer takes that path as its
      // root, so the registered root shows the same normalisation.
      paths.emplace_back(path);
      return make_index(std::string(path));
    };
    return s;
  }
  // Puts an index straight into the state and returns its id. No scanner runs, so letters, paths
  // and the progress events stay untouched by the setup.
  VolumeId registered(std::string root) { return register_volume(app.state(), make_index(std::move(root))).vol; }

  TempDataDir data;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<testing::RecordingLineSink> lines = std::make_shared<testing::RecordingLineSink>();
  // Guards monitors_started, which the monitor body fills from a background thread while the test
  // may read it.
  std::mutex monitor_mutex;
  std::vector<MonitorStart> monitors_started;
  // The folders of these tests exist only in their fake scanners: their roots
  // are taken as canonical as they stand.
  AppHandle app = [this] {
    // Without this override, paths such as /srv/data or C:\Data would be looked up on the real
    // disk, where the scan would fail before it reached the fake scanner.
    struct TakenAsCanonical final : LinuxFileAccess {
      Result<std::string> canonical_path(const std::string& path) const override { return path; }
    };
    auto platform = std::make_shared<testing::TestPlatform>(PlatformSeams{.files = std::make_shared<TakenAsCanonical>()});
    platform->sink = lines;
    platform->data_dir = data.data_dir();
    platform->elevated = false;
    AppOptions options;
    options.platform = std::move(platform);
    options.sink = sink;
    // Notes the start values and returns at once. A body that kept running would hold up
    // wait_background_threads, and with it TearDown.
    options.monitor_body = [this](AppHandle, MonitorStart start) {
      std::lock_guard lock(monitor_mutex);
      monitors_started.push_back(start);
    };
    return AppHandle::create(std::move(options));
  }();
  std::vector<char32_t> letters;
  std::vector<std::string> paths;
};

TEST_F(ScanCommandsTest, DriveLetterIsUpperCasedOrPassedOn) {
  std::string err;
  Result<std::string> d(make_error(""));
  // The answer holds a time of reading that differs from run to run. It is taken out with the help
  // of this earlier clock value, so the rest can be compared as one exact string.
  const int64_t before = real_clock()->wall_now_ms();
  d = scan_drive(app, U'd', drive_answering());
  err = lines->take();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(testing::without_read_time(d.value(), before),
            "{\"vol\":1,\"root\":\"D:\",\"files\":1,\"dirs\":0,\"total_bytes\":16,\"elapsed_ms\":5,"
            "\"method\":\"MFT\",\"live\":false,\"live_mode\":\"off\",\"live_reason\":\"no change journal\","
            "\"live_period_s\":0,\"restored\":false}");
  EXPECT_NE(err.find("[D:] no USN journal — live updates disabled\n"), std::string::npos) << err;
  // A digit has no upper case and is not refused here: it reaches the scanner as it is and gives
  // the root "1:".
  Result<std::string> one = scan_drive(app, U'1', drive_answering());
  ASSERT_TRUE(one.ok());
  EXPECT_NE(one.value().find("\"root\":\"1:\""), std::string::npos);
  // Only a to z are upper-cased: \u00FC stays as the page sent it.
  Result<std::string> umlaut = scan_drive(app, U'\u00FC', drive_answering());
  ASSERT_TRUE(umlaut.ok()) << umlaut.error();
  EXPECT_NE(umlaut.value().find("\"root\":\"\u00FC:\""), std::string::npos) << umlaut.value();
  // The scanner itself saw D for d, so the upper-casing happens before the scan and not merely in
  // the answer.
  EXPECT_EQ(letters, (std::vector<char32_t>{U'D', U'1', U'\u00FC'}));
  // None of the three indexes had a journal, so there was no position to start a monitor from.
  EXPECT_TRUE(app.state().monitors.lock()->empty());
}

TEST_F(ScanCommandsTest, ArgumentErrorsComeBeforeAnyWork) {
  // Two characters, no character, a number and a missing key. The first three share one message
  // prefix, while a missing key has a message of its own. Only the start is compared, because the
  // rest of the text may carry details.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"drive":"D:"})", "invalid args `drive` for command `scan_drive`: "},
      {R"({"drive":""})", "invalid args `drive` for command `scan_drive`: "},
      {R"({"drive":4})", "invalid args `drive` for command `scan_drive`: "},
      {R"({})", "command scan_drive missing required key drive"},
  };
  for (auto [args, prefix] : cases) {
    Result<std::string> r = cmd_scan_drive(app, CommandArgs::from_json(nlohmann::json::parse(args)));
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << args << " -> " << r.error();
  }
  Result<std::string> p = cmd_scan_path(app, CommandArgs::from_json(nlohmann::json::parse(R"({"path":7})")));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().rfind("invalid args `path` for command `scan_path`: ", 0), 0u) << p.error();
  // Spaces and a lone separator leave nothing after trimming, which is an error of its own and not
  // a scan of the root folder.
  Result<std::string> empty = scan_path(app, "  \\ ", folder_answering());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "empty path");
  // Neither a progress event nor a call of the folder scanner: every case above ended before a
  // scan began.
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(paths.empty());
}

TEST_F(ScanCommandsTest, CoveredPathsAreRefusedAndEqualRootsRescan) {
  VolumeId c = registered("C:");
  // The drive letter is compared without regard to case, so c:\Users\Ann lies inside C:. The
  // message still repeats the path as the caller spelt it.
  Result<std::string> r = scan_path(app, "c:\\Users\\Ann", folder_answering());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "COVERED|C:|c:\\Users\\Ann is already searchable inside the C: index. Rescan C: to refresh it.");
  // "C:\" normalises to C:, an equal root: a rescan that keeps the id.
  Result<std::string> again = scan_path(app, "C:\\", folder_answering());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again.value().find("\"vol\":" + std::to_string(c) + ","), std::string::npos);

  // C: has to go first, or it would cover every path of the cases below and C:\Data would never be
  // the one that answers.
  ASSERT_TRUE(cmd_forget_volume(app.state(), c).ok());
  VolumeId data_id = registered("C:\\Data");
  registered("C:\\Übung");
  // C:\Data2 only begins with the same text, so a separator must follow the root for a path to be
  // inside. C:\Data/x shows that either separator counts. c:\data equals the root and is therefore
  // a rescan, not a refusal.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Data2", false}, {"C:\\Data/x", true}, {"c:\\data", false}, {"C:\\übung\\x", false}};
  for (auto [path, covered] : cases) {
    Result<std::string> s = scan_path(app, path, folder_answering());
    // True only for a refusal that names C:\Data, so a row marked false may still be refused on
    // behalf of another root.
    EXPECT_EQ(!s.ok() && s.error().rfind("COVERED|C:\\Data|", 0) == 0, covered) << path;
  }
  auto volumes = app.state().volumes.lock();
  EXPECT_EQ(volumes->at(data_id).root, "c:\\data") << "the rescan replaced the index under its id";
}

TEST_F(ScanCommandsTest, ThePosixRootCoversAndAbsorbsEverythingBelowIt) {
  // The id is kept to show below that it has left the registry and was not handed on to the new
  // root.
  VolumeId home = registered("/home");
  registered("/srv\\x");  // one folder whose name holds a backslash
  Result<std::string> all = scan_path(app, "/", folder_answering());
  ASSERT_TRUE(all.ok()) << all.error();
  {
    // The block returns the lock before the next scan_path, which needs the volumes itself to find
    // a covering root.
    auto volumes = app.state().volumes.lock();
    ASSERT_EQ(volumes->size(), 1u) << "both were absorbed into /";
    EXPECT_FALSE(volumes->contains(home));
  }
  EXPECT_EQ(sink->named("index-removed").size(), 2u);
  Result<std::string> below = scan_path(app, "/home", folder_answering());
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), covered_message("/", "/home"));
}

TEST_F(ScanCommandsTest, FailedScanRegistersNothingAndKeepsThePreviousIndex) {
  VolumeId d = registered("D:");
  SharedFlag stop = make_shared_flag(false);
  // A monitor and a search hit are planted for D:, since a scan that succeeds may replace both.
  // Holding the stop flag here lets the test see whether anyone asked the monitor to end.
  app.state().monitors.lock()->emplace(d, MonitorEntry{stop, make_shared_flag(true)});
  app.state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{d, 0});

  Scanners mapped;
  mapped.drive = [](char, ScanProgress&) -> Result<VolumeIndex> {
    return make_error("MAPPED|\\\\srv\\share|D: is a network drive mapped to \\\\srv\\share.");
  };
  Result<std::string> r = scan_drive(app, U'D', mapped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MAPPED|\\\\srv\\share|D: is a network drive mapped to \\\\srv\\share.");

  Scanners throwing;
  // An exception must not leave the scan: it comes back as an ordinary error with the prefix "scan
  // task failed: ".
  throwing.folder = [](std::string_view, ScanProgress&) -> Result<VolumeIndex> {
    throw std::runtime_error("out of luck");
  };
  Result<std::string> t = scan_path(app, "/srv/x", throwing);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "scan task failed: out of luck");

  EXPECT_EQ(app.state().volumes.lock()->size(), 1u);
  // The old index is still valid after a failed rescan, so its monitor has to keep running and its
  // hits have to stay.
  EXPECT_FALSE(stop->load());
  EXPECT_EQ(app.state().monitors.lock()->size(), 1u);
  EXPECT_EQ(app.state().areas.get<QueryState>().results.lock()->hits.size(), 1u);
  // A save would happen on a background thread, so the missing cache file proves something only
  // once those threads have ended.
  app.wait_background_threads();
  EXPECT_FALSE(std::filesystem::exists(*index_cache_path(data.data_dir(), "/srv/x")));
}

TEST_F(ScanCommandsTest, JournalStartsMonitorFromTheScannedPosition) {
  Result<std::string> r = scan_drive(app, U'e', drive_answering(JournalPosition{9, 4096}));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().find("\"live\":true"), std::string::npos) << r.value();
  // Waits for two things at once: the monitor body that records its start and the thread that
  // saves the cache read below.
  app.wait_background_threads();
  std::lock_guard lock(monitor_mutex);
  ASSERT_EQ(monitors_started.size(), 1u);
  EXPECT_EQ(monitors_started[0].letter, U'E');
  EXPECT_EQ(monitors_started[0].journal_id, 9u);
  EXPECT_EQ(monitors_started[0].start_usn, 4096u);
  EXPECT_EQ(monitors_started[0].vol, 1u);
  // The save thread wrote the cache with the journal position.
  std::vector<VolumeIndex> cached = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].journal, (JournalPosition{9, 4096}));
}

TEST_F(ScanCommandsTest, NestedRootsAreAbsorbedWithEventsBeforeTheAnswer) {
  registered("/srv/data/a");
  registered("/srv/data/b");
  registered("/srv/database");
  Result<std::string> r = scan_path(app, "/srv/data/", folder_answering());
  // The events are counted straight after the return, without waiting for background threads, so
  // they must have been sent before the answer.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink->named("index-removed").size(), 2u);
  EXPECT_EQ(paths, (std::vector<std::string>{"/srv/data"}));
  // Three roots were registered, a and b were absorbed and /srv/data was added: 3 - 2 + 1 = 2.
  // /srv/database stays, as it shares only the beginning of its name.
  EXPECT_EQ(app.state().volumes.lock()->size(), 2u);
}

// Folders of a real tree, scanned by the real walk: one folder has one root,
// however it is spelt, and POSIX roots are compared byte for byte.
TEST(FolderRoots, OneFolderIsOneLocation) {
  testing::TempDir tmp;
  // The temporary directory may itself lie behind a link. Expected roots are compared as text, so
  // they must be built from the resolved path.
  const std::string x = std::filesystem::canonical(tmp.path()).string();
  for (const char* d : {"photos", "other", "tree", "outside", "Data", "data"}) {
    std::filesystem::create_directories(x + "/" + d);
    std::ofstream(x + "/" + d + "/f.txt") << d;
  }
  std::filesystem::create_directories(x + "/photos/sub");
  std::filesystem::create_directory_symlink(x + "/photos", x + "/link");
  AppHandle app = testing::make_app(nullptr, nullptr, /*elevated=*/false, std::make_shared<testing::RecordingLineSink>());
  Result<std::string> first = scan_path(app, x + "/photos");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(first->find("\"root\":\"" + x + "/photos\""), std::string::npos) << *first;
  // Each spelling of the same folder is a rescan of that one location.
  for (const std::string& spelt : {x + "/other/../photos", x + "//photos", x + "/./photos/", x + "/link"}) {
    Result<std::string> again = scan_path(app, spelt);
    ASSERT_TRUE(again.ok()) << spelt << ": " << again.error();
    // Comparing from the start of the answer checks the id as well as the root: a second location
    // would have got another number than 1.
    EXPECT_EQ(again->rfind("{\"vol\":1,\"root\":\"" + x + "/photos\",", 0), 0u) << spelt << ": " << *again;
  }
  EXPECT_EQ(app.state().volumes.lock()->size(), 1u);
  // A path that leaves an indexed folder by ".." is not inside it.
  ASSERT_TRUE(scan_path(app, x + "/tree").ok());
  // As text this path begins with the indexed folder tree. It is resolved before the comparison,
  // otherwise it would wrongly count as covered.
  Result<std::string> outside = scan_path(app, x + "/tree/../outside");
  ASSERT_TRUE(outside.ok()) << outside.error();
  EXPECT_NE(outside->find("\"root\":\"" + x + "/outside\""), std::string::npos) << *outside;
  // Resolves to photos, which is already indexed, so it adds no root to the set checked below.
  Result<std::string> inside = scan_path(app, x + "/tree/../photos/sub/..");
  ASSERT_TRUE(inside.ok()) << inside.error();
  // Names differing only in case are two folders, two locations.
  Result<std::string> upper = scan_path(app, x + "/Data");
  Result<std::string> lower = scan_path(app, x + "/data");
  ASSERT_TRUE(upper.ok() && lower.ok());
  {
    auto volumes = app.state().volumes.lock();
    std::set<std::string> roots;
    for (const auto& [id, index] : *volumes) roots.insert(index.root);
    EXPECT_EQ(roots, (std::set<std::string>{x + "/photos", x + "/tree", x + "/outside", x + "/Data", x + "/data"}));
  }
  // A path inside an indexed folder, spelt through a link or "..", is
  // rescanned by itself inside the folder that covers it.
  Result<std::string> covered = scan_path(app, x + "/link/sub");
  ASSERT_TRUE(covered.ok()) << covered.error();
  EXPECT_NE(covered->find("\"root\":\"" + x + "/photos\""), std::string::npos) << *covered;
  // A folder that does not exist, and a path holding a NUL, start nothing.
  Result<std::string> missing = scan_path(app, x + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot access " + x + "/none (No such file or directory (os error 2))");
  // The NUL is built as a string of length 1, because a literal converted from a char pointer
  // would end at it and the path would look valid.
  Result<std::string> nul = scan_path(app, x + "/photos" + std::string(1, '\0') + "/x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "a path holds a NUL character");
  // Still the five roots from above: the covered path and both errors added none.
  EXPECT_EQ(app.state().volumes.lock()->size(), 5u);
  app.wait_background_threads();
}

TEST(ScanProgressTest, PercentEstimateAndTimeLeft) {
  // A pct of 255 means that no percentage is known, both as the reader's input and as the shown
  // result. est marks a figure worked out from the previous index.
  struct Tick {
    const char* what;
    uint64_t entries;
    uint8_t pct;
    uint8_t phase;
    double elapsed;
    uint8_t shown;
    bool est;
    std::optional<uint64_t> eta;
  };
  struct Scenario {
    uint64_t previous_total;
    std::vector<Tick> ticks;
  };
  // Time left is elapsed x (100 - pct) / pct on the shown percentage: 10 s at 40 % gives 15, and
  // 11 s still held at 40 % gives 16.5, rounded to 17. It is absent before 3 s, below 3 %, at 100
  // % and in phase 1. An estimate stops at 99, so 1200 of 1000 does not read as finished.
  const Scenario scenarios[] = {
      {0, {{"first scan", 10, 255, 0, 5.0, 255, false, std::nullopt},
           {"first scan, building", 10, 255, 1, 6.0, 255, false, std::nullopt}}},
      {1000, {{"rescan 250 of 1000", 250, 255, 0, 1.0, 25, true, std::nullopt},
              {"rescan 1200 of 1000", 1200, 255, 0, 2.0, 99, true, std::nullopt},
              {"never falls back", 300, 255, 0, 4.0, 99, true, 0}}},
      {0, {{"reader 40% at 10 s", 0, 40, 0, 10.0, 40, false, 15},
           {"reader 39% later", 0, 39, 0, 11.0, 40, false, 17}}},
      {0, {{"2 %", 0, 2, 0, 10.0, 2, false, std::nullopt},
           {"100 %", 0, 100, 0, 10.0, 100, false, std::nullopt},
           {"MFT done, building, none known", 0, 255, 1, 12.0, 255, false, std::nullopt}}},
      {0, {{"before 3 s", 0, 50, 0, 2.9, 50, false, std::nullopt}}},
      {0, {{"3 % at 3 s", 0, 3, 0, 3.0, 3, false, 97}}},
      {500, {{"MFT reached 100", 0, 100, 0, 9.0, 100, false, std::nullopt},
             {"building, previous known", 400, 255, 1, 10.0, 100, true, std::nullopt}}},
      {1000, {{"phase 1 has no time left", 500, 255, 1, 10.0, 50, true, std::nullopt}}},
  };
  for (const Scenario& s : scenarios) {
    // One estimate lives through all ticks of a scenario, because it remembers the highest
    // percentage shown. A fresh one per tick would let 300 of 1000 fall back to 30 after 99.
    ProgressEstimate estimate;
    estimate.previous_total = s.previous_total;
    for (const Tick& t : s.ticks) {
      ProgressTick tick = compute_progress_tick(estimate, t.entries, t.pct, t.phase, t.elapsed);
      EXPECT_EQ(tick.pct, t.shown) << t.what;
      EXPECT_EQ(tick.est, t.est) << t.what;
      EXPECT_EQ(tick.eta_s, t.eta) << t.what;
      EXPECT_EQ(tick.phase, t.phase) << t.what;
    }
  }
  // 2.5 x 50 / 50 is exactly 2.5 and must give 3. The next line has a result too large for 64
  // bits, which is held at the maximum instead of being converted.
  EXPECT_EQ(eta_seconds(2.5, 50), 3u) << "halves round away from zero";
  EXPECT_EQ(eta_seconds(1e30, 3), UINT64_MAX);
  ProgressEstimate huge{1};
  EXPECT_EQ(compute_progress_tick(huge, UINT64_MAX, 255, 0, 0).pct, 99) << "no wrap in entries x 100";
}

TEST(ScanProgressTest, PayloadKeysAreSorted) {
  ProgressTick tick{250, true, 12, 25, 0};
  EXPECT_EQ(scan_progress_payload(tick, "C:\\x"),
            "{\"entries\":250,\"est\":true,\"eta_s\":12,\"pct\":25,\"phase\":0,\"root\":\"C:\\\\x\"}");
  // An unknown time left keeps its key with the value null, so the payload has the same keys in
  // every event.
  tick.eta_s.reset();
  EXPECT_NE(scan_progress_payload(tick, "C:").find("\"eta_s\":null"), std::string::npos);
}

TEST_F(ScanCommandsTest, EmitterSendsAtOnceThenTracksThePhase) {
  Scanners s;
  s.progress_period = 5ms;
  auto seen = [this](std::string_view part) {
    for (auto& e : sink->named("scan-progress")) {
      if (e.payload.find(part) != std::string::npos) return true;
    }
    return false;
  };
  auto wait_until_seen = [&](std::string_view part) {
    // 30000 rounds of 2 ms make the minute. The loop ends at the first match, so only a failure
    // takes that long.
    for (int i = 0; i < 30000 && !seen(part); ++i) std::this_thread::sleep_for(2ms);  // up to a minute
    return seen(part);
  };
  // The scanner holds the scan open until each state has been seen in an event. If it returned at
  // once, the scan could end between two periods and a state would never be sent.
  s.folder = [&](std::string_view path, ScanProgress& progress) -> Result<VolumeIndex> {
    // The first event comes without waiting a period.
    EXPECT_TRUE(sink->wait_for("scan-progress", 60s));
    progress.entries.store(7);
    EXPECT_TRUE(wait_until_seen("\"entries\":7,\"est\":false,\"eta_s\":null,\"pct\":255,\"phase\":0"));
    progress.phase.store(1);
    EXPECT_TRUE(wait_until_seen("\"entries\":7,\"est\":false,\"eta_s\":null,\"pct\":255,\"phase\":1"));
    return make_index(std::string(path));
  };
  ASSERT_TRUE(scan_path(app, "/srv/new", s).ok());
  auto events = sink->named("scan-progress");
  // At least three: the start, 7 entries in phase 0 and 7 in phase 1. Periods that pass in between
  // may repeat an event, so the exact number is open.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload,
            "{\"entries\":0,\"est\":false,\"eta_s\":null,\"pct\":255,\"phase\":0,\"root\":\"/srv/new\"}");
}

TEST_F(ScanCommandsTest, FirstEventDoesNotWaitForAPeriod) {
  Scanners s;
  s.progress_period = 60s;
  s.drive = [this](char, ScanProgress&) -> Result<VolumeIndex> {
    EXPECT_TRUE(sink->wait_for("scan-progress", 60s));
    return make_index("F:");
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(scan_drive(app, U'F', s).ok());
  app.wait_background_threads();  // the emitter ends on its flag, not after its period
  // Half a period is the limit: an emitter that slept out its 60 s before ending would go well
  // past it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(sink->named("scan-progress").size(), 1u);
}

TEST_F(ScanCommandsTest, RescanEstimatesFromThePreviousIndex) {
  std::vector<testing::Entry> entries;
  // Frn 100 to 1099 makes 1000 entries, the total against which the rescan is measured.
  for (Frn f = 100; f < 1100; ++f) entries.push_back({f, ROOT_FRN, "f" + std::to_string(f)});
  register_volume(app.state(), make_index("/srv/old", entries));
  Scanners s;
  s.progress_period = 5ms;
  s.folder = [this](std::string_view path, ScanProgress& progress) -> Result<VolumeIndex> {
    // 250 of 1000 gives the 25 % the loop waits for. If it never comes, the scanner returns an
    // error and the scan fails instead of hanging.
    progress.entries.store(250);
    for (int i = 0; i < 12000; ++i) {  // up to a minute
      for (auto& e : sink->named("scan-progress")) {
        if (e.payload.find("\"pct\":25,") != std::string::npos) return make_index(std::string(path));
      }
      std::this_thread::sleep_for(5ms);
    }
    return make_error("no estimate seen");
  };
  // The trailing separator has to be removed before the previous index is looked up, or no total
  // would be found and pct would stay 255.
  Result<std::string> r = scan_path(app, "/srv/old/", s);
  ASSERT_TRUE(r.ok()) << r.error();
  bool seen = false;
  for (auto& e : sink->named("scan-progress")) {
    // Although est is true, eta_s is null, since the event is sent within the first 3 s of the
    // scan.
    seen |= e.payload == "{\"entries\":250,\"est\":true,\"eta_s\":null,\"pct\":25,\"phase\":0,\"root\":\"/srv/old\"}";
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vorlisk
