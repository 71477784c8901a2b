// The journal monitor as the application runs it: started by
// start_volume_monitor over a scripted journal, its changes reach the registered
// index and "index-update" reaches the pages; a rescan of the same root while a
// read is under way keeps that read's batch out of the new index.
#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.h"
#include "app/monitor_control.h"
#include "app/registry.h"
#include "monitor/commands/monitor_body.h"
#include "monitor/support/fake_journal.h"
#include "monitor/support/scripted_platform.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

// The application over a platform whose drive D has the scripted journal.
struct App {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(100, 10ms);
  std::shared_ptr<testing::ScriptedPlatform> platform = scripted_platform(journal);
  AppHandle app = start(platform, sink);

  static std::shared_ptr<testing::ScriptedPlatform> scripted_platform(std::shared_ptr<testing::ScriptedJournal> journal) {
    auto platform = std::make_shared<testing::ScriptedPlatform>();
    platform->elevated = true;
    platform->volume = [journal](char32_t) -> VolumeOpenOutcome { return {testing::fake_volume(journal)}; };
    return platform;
  }
  static AppHandle start(std::shared_ptr<const Platform> platform, std::shared_ptr<EventSink> sink) {
    AppOptions options;
    options.platform = std::move(platform);
    options.sink = std::move(sink);
    options.monitor_body = make_volume_monitor_body();
    return AppHandle::create(std::move(options));
  }
  VolumeId add(VolumeIndex index) { return register_volume(app.state(), std::move(index)).vol; }
  uint64_t dirs(VolumeId vol) {
    auto volumes = app.state().volumes.lock();
    return volumes->at(vol).dirs;
  }
  ~App() {
    for (VolumeId v = 1; v < 8; ++v) stop_volume_monitor(app.state(), v);
    app.wait_background_threads();
  }
};

std::string new_folder(uint64_t frn, std::u16string name) {
  return testing::usn_record({frn, 5, 0x100, 0x10, std::move(name)});
}

TEST(AppMonitor, ChangesReachTheIndexAndThePages) {
  App a;
  VolumeId vol = a.add(testing::make_index("D:"));
  start_volume_monitor(a.app, vol, U'D', 7, 100);
  a.journal->push({testing::journal_output(150, {new_folder(200, u"New")})});
  ASSERT_TRUE(a.sink->wait_for("index-update", 60s));
  auto updates = a.sink->named("index-update");
  EXPECT_EQ(updates[0].payload, "{\"vol\":" + std::to_string(vol) +
                                    ",\"drive\":\"D\",\"files\":1,\"dirs\":1,\"total_bytes\":16,\"changes\":1}");
  EXPECT_TRUE(volume_is_live(a.app.state(), vol));
  {
    auto volumes = a.app.state().volumes.lock();
    EXPECT_EQ(volumes->at(vol).usn_cursor, 150u);
  }
  stop_volume_monitor(a.app.state(), vol);
  a.app.wait_background_threads();
  EXPECT_EQ(a.platform->lines_written(), (std::vector<std::string>{"[D:] live monitoring started\n", "[D:] + D:\\New\n",
                                               "[D:] live monitoring ended\n"}));
}

TEST(AppMonitor, RescanKeepsALateBatchOutOfTheNewIndex) {
  App a;
  VolumeId vol = a.add(testing::make_index("D:"));
  // The read under way returns its batch for the old index 200 ms later.
  a.journal->push({testing::journal_output(500, {new_folder(300, u"Late")}), 0, 200ms});
  start_volume_monitor(a.app, vol, U'D', 7, 100);
  while (a.journal->requests().empty()) std::this_thread::sleep_for(1ms);
  // The rescan registers the same root again: same id, old monitor stopped.
  EXPECT_EQ(a.add(testing::make_index("D:")), vol);
  a.app.wait_background_threads();
  EXPECT_EQ(a.dirs(vol), 0u);
  auto volumes = a.app.state().volumes.lock();
  EXPECT_EQ(volumes->at(vol).usn_cursor, 0u);
}

}  // namespace
}  // namespace vorlisk
