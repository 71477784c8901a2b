// The bench's choices and printing over a faked platform: which scanner a target
// picks, the statistics and largest files of an index, the timed query's sizes,
// the watch's ends over a drive whose volume and journal are exact bytes, and the
// portable walk's root over real temporary folders.
#include "main/console_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "monitor/support/fake_journal.h"
#include "platform/helper_connection.h"
#include "support/app_fixture.h"
#include "support/synthetic_ntfs.h"
#include "support/temp_dir.h"
#include "support/uniform_lister.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

// A platform where nothing is found: no volume opens (the letters asked for are
// kept), no helper answers, every folder is missing, and the fallback lines are
// kept instead of printed. The drive map names C and D; the working folder is
// /work/here.
struct NowhereVolumes final : testing::TestVolumes {
  NowhereVolumes() : TestVolumes(testing::default_test_settings()) {}
  VolumeOpenOutcome open_volume(char32_t letter) const override {
    std::lock_guard guard(lock);
    opened.push_back(letter);
    return {std::nullopt, SYS_ERROR_FILE_NOT_FOUND};
  }
  std::optional<std::string> drive_device_path(char32_t letter) const override {
    if (letter == U'C' || letter == U'D') return std::string("/dev/nowhere");
    return std::nullopt;
  }
  std::vector<char32_t> letters() const {
    std::lock_guard guard(lock);
    return opened;
  }
  mutable std::mutex lock;
  mutable std::vector<char32_t> opened;
};
struct NowhereFiles final : LinuxFileAccess {
  NowhereFiles() { missing.refusal = SYS_ERROR_PATH_NOT_FOUND; }
  DirLister& folders() const override { return missing; }
  Result<std::string> working_folder() const override { return std::string("/work/here"); }
  mutable testing::UniformLister missing;
};
struct NoHelperHere final : LinuxHelperConnection {
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override {
    return make_error("no helper here");
  }
};
struct NowherePlatform final : testing::TestPlatform {
  NowherePlatform() : NowherePlatform(std::make_shared<NowhereVolumes>(), std::make_shared<NowhereFiles>()) {}
  NowherePlatform(std::shared_ptr<NowhereVolumes> v, std::shared_ptr<NowhereFiles> f)
      : TestPlatform(PlatformSeams{.volumes = v, .files = f, .helper = std::make_shared<NoHelperHere>()}),
        missing(f->missing),
        drives_(std::move(v)) {
    elevated = false;
    sink = std::make_shared<testing::LineList>();
  }
  std::vector<char32_t> letters() const { return drives_->letters(); }
  testing::UniformLister& missing;

 private:
  std::shared_ptr<NowhereVolumes> drives_;
};

using testing::Entry;

struct Printed {
  std::ostringstream out, err;
  ConsoleIo io() { return ConsoleIo{out, err}; }
};

TEST(ConsoleModes, TargetPicksTheScanner) {
  struct Case {
    std::string target;
    std::string scanned;  // "drive X" (its volume was asked for) or "folder"
    std::string walked;   // the root the walk tried, as its error names it
  };
  const Case cases[] = {
      {"C:", "drive C", "C:"},          {"c", "drive C", "C:"},     {"", "drive C", "C:"},
      {"d:", "drive D", "D:"},          {"C:\\", "folder", "C:"},   {"/srv", "folder", "/srv"},
      {"/", "folder", "/"},             {"/a", "folder", "/a"},
      // A relative path is a folder below the working folder; a lone letter is
      // a drive only when the drive map names it, and a letter with a colon always.
      {".", "folder", "/work/here"},    {"mine", "folder", "/work/here/mine"},
      {"x", "folder", "/work/here/x"},  {"ab", "folder", "/work/here/ab"},
      {"./mine/", "folder", "/work/here/mine"}, {"../up", "folder", "/work/up"},
      {"mine/../other", "folder", "/work/here/other"}, {"x:", "drive X", "X:"},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<NowherePlatform>();
    BenchEnvironment env;
    env.platform = platform;
    Printed p;
    EXPECT_EQ(run_bench({c.target}, p.io(), env), 0);
    const std::vector<char32_t> letters = platform->letters();
    const std::string scanned =
        letters.empty() ? "folder" : "drive " + std::string(1, static_cast<char>(letters.at(0)));
    EXPECT_EQ(scanned, c.scanned) << c.target;
    EXPECT_LE(letters.size(), 1u) << c.target;
    EXPECT_EQ(p.out.str(), "Elevated: false\nScanning " + c.target + " ...\n") << c.target;
    EXPECT_EQ(p.err.str(), "ERROR: cannot access " + c.walked + " (Win32 error 3)\n") << c.target;
  }
}

TEST(ConsoleModes, StatisticsAndLargestFiles) {
  VolumeIndex empty = testing::make_index("D:", {{100, ROOT_FRN, "only", true}}, METHOD_MFT);
  empty.elapsed_ms = 0;  // counts as 1 ms for the rate
  Printed p;
  print_bench_statistics(empty, p.io());
  // The folder's own 16 bytes count in the total; it is no file.
  EXPECT_EQ(p.out.str(), "[MFT] 0 files + 1 dir, 16.0 B total, in 0 ms (1000 entries/sec)\nLargest files:\n");

  std::vector<Entry> entries;
  for (Frn f = 100; f < 107; ++f) entries.push_back({f, ROOT_FRN, "f" + std::to_string(f)});
  VolumeIndex seven = testing::make_index("C:", entries);
  seven.elapsed_ms = 2000;
  Printed q;
  print_bench_statistics(seven, q.io());
  std::string text = q.out.str();
  EXPECT_EQ(text.substr(0, text.find('\n')), "[WALK] 7 files + 0 dirs, 112.0 B total, in 2000 ms (4 entries/sec)");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 5) << text;
  EXPECT_NE(text.find("\n      16.0 B  C:\\f100"), std::string::npos) << text;
}

TEST(ConsoleModes, TimedQueryShowsFolderTotalsAndFileSizes) {
  VolumeIndex index = testing::make_index("/srv", {{100, ROOT_FRN, "alpha", true},
                                                   {101, 100, "alpha.txt"},
                                                   {102, 100, "beta.txt"}});
  Printed p;
  print_timed_query(index, "alpha", p.io());
  std::string text = p.out.str();
  ASSERT_EQ(text.rfind("Search 'alpha': 2 matches in ", 0), 0u) << text;
  EXPECT_NE(text.find("\n      48.0 B  /srv/alpha\n"), std::string::npos)
      << "folder: its allocated total, its own 16 bytes too\n" << text;
  EXPECT_NE(text.find("\n      10.0 B  /srv/alpha/alpha.txt\n"), std::string::npos) << "file: logical size\n" << text;
}

// A drive whose volume is an NTFS image in memory holding a.txt (10 bytes) and
// whose journal is scripted; every open of the volume is kept.
struct JournalVolumes final : testing::TestVolumes {
  JournalVolumes() : TestVolumes(testing::default_test_settings()) {
    testing::SyntheticVolume image;
    image.records = {testing::RecordBytes().std_info(0).file_name(testing::ref(5), u"a.txt", testing::NS_WIN32)
                         .resident_data(10).bytes()};
    bytes = image.build();
  }
  // The drive map names E, the drive whose volume and journal this platform serves.
  std::optional<std::string> drive_device_path(char32_t letter) const override {
    if (letter == U'E') return std::string("/dev/journal-image");
    return std::nullopt;
  }
  VolumeOpenOutcome open_volume(char32_t letter) const override {
    {
      std::lock_guard guard(lock);
      opened.push_back(letter);
    }
    return VolumeOpenOutcome{testing::fake_volume(journal, files, make_memory_volume(bytes))};
  }
  std::vector<char32_t> letters() const {
    std::lock_guard guard(lock);
    return opened;
  }
  std::string bytes;
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(2, 5ms);
  std::shared_ptr<testing::FakeFiles> files = std::make_shared<testing::FakeFiles>();
  mutable std::mutex lock;
  mutable std::vector<char32_t> opened;
};
struct JournalPlatform final : testing::TestPlatform {
  explicit JournalPlatform(std::shared_ptr<JournalVolumes> v = std::make_shared<JournalVolumes>())
      : TestPlatform(PlatformSeams{.volumes = v}), drive(std::move(v)) {
    elevated = false;
  }
  std::shared_ptr<JournalVolumes> drive;
};

TEST(ConsoleModes, WatchNeedsAJournalAndFollowsIt) {
  auto without = std::make_shared<JournalPlatform>();
  Printed none;
  run_bench({"E", "watch"}, none.io(), BenchEnvironment{without, 200ms});
  EXPECT_EQ(none.err.str(), "No USN journal — cannot watch this target.\n");
  EXPECT_EQ(without->drive->letters().size(), 1u) << "only the scan opened the volume";

  auto with = std::make_shared<JournalPlatform>();
  with->drive->journal->set_position(std::make_pair(uint64_t{1}, uint64_t{2}));
  with->drive->files->set(40, {4096, 0});
  with->drive->journal->push({testing::journal_output(3, {testing::usn_record({40, 5, 0x100, 0x20, u"new.txt"})})});
  Printed some;
  run_bench({"E", "watch"}, some.io(), BenchEnvironment{with, 200ms});
  EXPECT_EQ(with->drive->letters(), (std::vector<char32_t>{U'E', U'E'})) << "the scan, then the watch of the same drive";
  ASSERT_FALSE(with->drive->journal->requests().empty());
  EXPECT_EQ(with->drive->journal->requests()[0][0], 2) << "from the position read before the scan";
  EXPECT_EQ(some.err.str(), "");
  std::string text = some.out.str();
  EXPECT_NE(text.find("Watching E: for 0 s — create/rename/delete files now...\n"), std::string::npos) << text;
  // $MFT and a.txt, then new.txt with the 4096 bytes its record answers.
  EXPECT_NE(text.find("  + E:\\new.txt\n1 change applied; index now 3 files + 0 dirs, 260.0 KB\n"), std::string::npos)
      << text;
}

TEST(ConsoleModes, WalkstdWalksTheNormalisedTarget) {
  testing::TempDir dir;
  const std::string root = dir.path();
  std::ofstream(root + "/only.txt") << "0123456789";
  const std::string missing = root + "/missing";
  const std::pair<std::string, std::string> cases[] = {
      {root + "/", root},
      {" " + root + "/", root},
      // a POSIX name may end in a blank: that folder, which does not exist here
      {root + " ", "ERROR: cannot access " + root + "  (No such file or directory (os error 2))"},
      {missing + "//", "ERROR: cannot access " + missing + " (No such file or directory (os error 2))"},
      {"C:\\Data\\", "ERROR: cannot access C:\\Data (No such file or directory (os error 2))"},
      {"", "ERROR: empty path"},
      {"  ", "ERROR: empty path"}};
  for (const auto& [target, expected] : cases) {
    auto platform = std::make_shared<NowherePlatform>();
    BenchEnvironment env;
    env.platform = platform;
    Printed p;
    run_bench({target, "walkstd"}, p.io(), env);
    if (expected.rfind("ERROR: ", 0) == 0) {
      EXPECT_EQ(p.err.str(), expected + "\n") << target;
      continue;
    }
    EXPECT_EQ(p.err.str(), "") << target;
    EXPECT_NE(p.out.str().find("[WALK] 1 file + 0 dirs"), std::string::npos) << target << "\n" << p.out.str();
    EXPECT_NE(p.out.str().find("  " + expected + "/only.txt\n"), std::string::npos) << target << "\n" << p.out.str();
    EXPECT_TRUE(platform->missing.queried().empty()) << "the portable walk lists on its own";
  }
}

}  // namespace
}  // namespace vorlisk
