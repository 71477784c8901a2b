// The console watch over a scripted journal: the changes of the drive printed and
// applied, and the two ways it ends early.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/console_watch.h"
#include "monitor/support/fake_journal.h"
#include "monitor/support/fake_location.h"
#include "monitor/support/scripted_platform.h"
#include "scan/drive_scan.h"
#include "support/child_process.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

// Runs the watch against scripted volumes and then against a real folder. For a drive, the
// platform's volume hook supplies the journal; the watch starts at the position stored in the
// index, prints each change, applies it and returns how many it applied. Failures go to the error
// stream and end the watch with an error. The folder watch blocks its caller, so it runs on a
// thread of its own and the test follows it through the file it writes.
TEST(ConsoleWatch, PrintsAndAppliesUntilTheTimeIsUp) {
  VolumeIndex index = testing::small_drive_index();
  index.journal = JournalPosition{7, 100};
  auto journal = std::make_shared<testing::ScriptedJournal>(100, 5ms);
  auto files = std::make_shared<testing::FakeFiles>();
  // The journal record carries no size, so the 4096 in the printed line has to come from the
  // volume's files.
  files->set(31, {4096, 0});
  // The order matters: a.txt lies in Docs (30), so its path must be worked out before the second
  // record, a deletion (0x200), removes that folder.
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
  // The "Watching" line is printed only after the volume has opened, so a refused open leaves the
  // output empty.
  EXPECT_EQ(out.str(), "");

  auto journal = std::make_shared<testing::ScriptedJournal>();
  journal->push({"", 1181});
  auto failing = std::make_shared<testing::ScriptedPlatform>();
  failing->volume = [&](char32_t) -> VolumeOpenOutcome { return {testing::fake_volume(journal)}; };
  // Clearing the stream drops the first failure's text, so the next comparison sees only the
  // journal's message.
  err.str("");
  EXPECT_FALSE(watch_journal_console(index, 'D', out, err, {0ms, failing}).ok());
  EXPECT_EQ(err.str(), "watch error: journal read failed (Win32 error 1181)\n");
}

// Where no feed may start (an ordinary account), the folder checks follow a
// Linux folder: the change made after the scan is printed as it is applied.
TEST(ConsoleWatch, AFolderIsFollowedByTheFolderChecksWhereNoFeedStarts) {
  namespace fs = std::filesystem;
  // The call replaces the X characters in place, so it needs a writable string, and the path may
  // be used only afterwards.
  std::string pattern = (fs::temp_directory_path() / "vorlisk-folder-watch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // The guard also removes the folder when an assertion returns from the test early.
  struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{dir};
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "kept.txt") << "kept";
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->elevated = false;
  ScanProgress progress;
  Result<VolumeIndex> index = scan_folder_index(dir.string(), progress, waited_scan_environment(platform));
  ASSERT_TRUE(index) << index.error();

  // The output lies beside the watched folder, not inside it, where the watch's own writes would
  // count as changes.
  const fs::path out_file = dir.string() + ".out";
  struct RemovedFile {
    fs::path p;
    ~RemovedFile() { fs::remove(p); }
  } removed_out{out_file};
  std::ofstream out(out_file);
  std::atomic<bool> done{false};
  ConsoleWatchEnvironment env;
  env.platform = platform;
  // This is only an upper limit, shown as 120 s in the first line; the flag below normally ends
  // the watch much sooner.
  env.duration = std::chrono::minutes(2);
  env.check_round = 50ms;
  env.interrupted = [&done] { return done.load(); };
  uint64_t printed = 0;
  // The thread uses the index, the stream and the counter by reference, so the test leaves all
  // three alone until the join.
  std::thread watching([&] { printed = watch_folder_console(*index, out, env); });
  const auto shows = [&](const std::string& text) {
    return testing::wait_until([&] {
      std::ifstream in(out_file);
      std::stringstream got;
      got << in.rdbuf();
      return got.str().find(text) != std::string::npos;
    });
  };
  // The file is made only after this line appears, so its creation falls within the watch. The
  // results are kept in variables and checked after the join, because returning while the thread
  // is still joinable would end the process.
  const bool watching_line = shows("Watching " + dir.string() + ": for 120 s — create/rename/delete files now...\n");
  std::ofstream(dir / "sub" / "made.txt") << "made";
  const bool made_line = watching_line && shows("  + " + (dir / "sub" / "made.txt").string() + "\n");
  done = true;
  watching.join();
  EXPECT_TRUE(watching_line);
  EXPECT_TRUE(made_line);
  EXPECT_GE(printed, 1u);
  // The two files are kept.txt from the scan and made.txt from the watch.
  EXPECT_EQ(index->files, 2u) << "the index took the new file";
}

}  // namespace
}  // namespace vorlisk
