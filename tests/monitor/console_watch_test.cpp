// The console watch over a scripted journal: the changes of the drive printed and
// applied, and the two ways it ends early.
#include <gtest/gtest.h>

#include <sstream>

#include "monitor/console_watch.h"
#include "monitor/support/fake_journal.h"
#include "monitor/support/fake_location.h"
#include "monitor/support/scripted_platform.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleWatch, PrintsAndAppliesUntilTheTimeIsUp) {
  VolumeIndex index = testing::small_drive_index();
  index.journal = JournalPosition{7, 100};
  auto journal = std::make_shared<testing::ScriptedJournal>(100, 5ms);
  auto files = std::make_shared<testing::FakeFiles>();
  files->set(31, {4096, 0});
  journal->push({testing::journal_output(200, {testing::usn_record({31, 30, 0x2, 0x20, u"a.txt"}),
                                               testing::usn_record({30, 5, 0x200, 0x10, u"Docs"})})});
  std::ostringstream out, err;
  auto platform = std::make_shared<testing::ScriptedPlatform>();
  platform->volume = [&](char32_t letter) -> VolumeOpenOutcome {
    EXPECT_EQ(letter, U'D');
    return {testing::fake_volume(journal, files)};
  };
  // A watch of no length still reads what the journal holds once: how soon
  // this thread runs must not decide whether the changes are seen.
  auto applied = watch_journal_console(index, 'D', out, err, {0ms, platform});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(out.str(), "Watching D: for 0 s — create/rename/delete files now...\n"
                       "  ~ D:\\Docs\\a.txt (4096 bytes)\n"
                       "  - D:\\Docs\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(journal->requests()[0][0], 100) << "from the position read before the scan";
}

TEST(ConsoleWatch, EndsEarlyOnAVolumeOrJournalFailure) {
  VolumeIndex index = testing::small_drive_index();
  index.journal = JournalPosition{7, 100};
  std::ostringstream out, err;
  auto refused = std::make_shared<testing::ScriptedPlatform>();
  refused->volume = [](char32_t) -> VolumeOpenOutcome { return {std::nullopt, SYS_ERROR_ACCESS_DENIED}; };
  EXPECT_FALSE(watch_journal_console(index, 'D', out, err, {60ms, refused}).ok());
  EXPECT_EQ(err.str(), "ERROR: Access denied opening volume D: — administrator rights are required.\n");
  EXPECT_EQ(out.str(), "");

  auto journal = std::make_shared<testing::ScriptedJournal>();
  journal->push({"", 1181});
  auto failing = std::make_shared<testing::ScriptedPlatform>();
  failing->volume = [&](char32_t) -> VolumeOpenOutcome { return {testing::fake_volume(journal)}; };
  err.str("");
  EXPECT_FALSE(watch_journal_console(index, 'D', out, err, {0ms, failing}).ok());
  EXPECT_EQ(err.str(), "watch error: journal read failed (Win32 error 1181)\n");
}

}  // namespace
}  // namespace vorlisk
