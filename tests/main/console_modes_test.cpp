// The bench's choices and printing with fake scanners: which scanner a target
// picks, the statistics and largest files of an index, the timed query's sizes,
// and the watch's ends.
#include "main/console_modes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/app_fixture.h"

namespace vorlisk {
namespace {

const std::shared_ptr<const Platform> not_elevated = [] {
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->elevated = false;
  return platform;
}();

using testing::Entry;

struct Printed {
  std::ostringstream out, err;
  ConsoleIo io() { return ConsoleIo{out, err}; }
};

TEST(ConsoleModes, TargetPicksTheScanner) {
  struct Case {
    std::string target;
    std::string scanned;  // "drive X" or "folder P"
  };
  const Case cases[] = {
      {"C:", "drive C"}, {"c", "drive C"}, {"", "drive C"}, {"d:", "drive D"}, {"C:\\", "folder C:\\"},
      {"/srv", "folder /srv"}, {"/", "folder /"}, {"/a", "folder /a"},
  };
  for (const auto& c : cases) {
    std::string scanned;
    BenchEnvironment env;
    env.platform = not_elevated;
    env.scan_drive = [&](char letter, ScanProgress&) -> Result<VolumeIndex> {
      scanned = std::string("drive ") + letter;
      return make_error("no volume");
    };
    env.scan_folder = [&](const std::string& path, ScanProgress&) -> Result<VolumeIndex> {
      scanned = "folder " + path;
      return make_error("no folder");
    };
    Printed p;
    EXPECT_EQ(run_bench({c.target}, p.io(), env), 0);
    EXPECT_EQ(scanned, c.scanned) << c.target;
    EXPECT_EQ(p.out.str(), "Elevated: false\nScanning " + c.target + " ...\n") << c.target;
    EXPECT_EQ(p.err.str(), std::string("ERROR: no ") + (c.scanned[0] == 'd' ? "volume\n" : "folder\n")) << c.target;
  }
}

TEST(ConsoleModes, StatisticsAndLargestFiles) {
  VolumeIndex empty = testing::make_index("D:", {{100, ROOT_FRN, "only", true}}, METHOD_MFT);
  empty.elapsed_ms = 0;  // counts as 1 ms for the rate
  Printed p;
  print_bench_statistics(empty, p.io());
  EXPECT_EQ(p.out.str(), "[MFT] 0 files + 1 dirs, 0.0 B total, in 0 ms (1000 entries/sec)\nLargest files:\n");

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
  EXPECT_NE(text.find("\n      32.0 B  /srv/alpha\n"), std::string::npos) << "folder: its allocated total\n" << text;
  EXPECT_NE(text.find("\n      10.0 B  /srv/alpha/alpha.txt\n"), std::string::npos) << "file: logical size\n" << text;
}

TEST(ConsoleModes, WatchNeedsAJournalAndAWatcher) {
  auto with_journal = [](bool journal) {
    BenchEnvironment env;
    env.scan_drive = [journal](char, ScanProgress&) -> Result<VolumeIndex> {
      VolumeIndex index = testing::make_index("E:", {{100, ROOT_FRN, "a.txt"}}, METHOD_MFT);
      if (journal) index.journal = JournalPosition{1, 2};
      return index;
    };
    return env;
  };
  Printed none;
  run_bench({"E", "watch"}, none.io(), with_journal(false));
  EXPECT_EQ(none.err.str(), "No USN journal — cannot watch this target.\n");

  BenchEnvironment env = with_journal(true);
  char watched = 0;
  env.watch_journal = [&](VolumeIndex& index, char letter, ConsoleIo io) -> Result<uint64_t> {
    watched = letter;
    io.out << "  + E:\\new.txt\n";
    index.files += 1;
    return uint64_t{1};
  };
  Printed some;
  run_bench({"E", "watch"}, some.io(), env);
  EXPECT_EQ(watched, 'E');
  std::string text = some.out.str();
  EXPECT_NE(text.find("  + E:\\new.txt\n1 changes applied; index now 2 files + 0 dirs, 16.0 B\n"), std::string::npos)
      << text;
}

TEST(ConsoleModes, WalkstdWalksTheNormalisedTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/data/", "walk /srv/data"}, {" /srv ", "walk /srv"}, {"/", "walk /"},
      {"C:\\Data\\", "walk C:\\Data"}, {"", "ERROR: empty path"}, {"  ", "ERROR: empty path"}};
  for (const auto& [target, expected] : cases) {
    std::string walked;
    BenchEnvironment env;
    env.platform = not_elevated;
    env.portable_walk = [&](const std::string& root) -> Result<VolumeIndex> {
      walked = "walk " + root;
      return make_error("stop");
    };
    Printed p;
    run_bench({target, "walkstd"}, p.io(), env);
    EXPECT_EQ(walked.empty() ? p.err.str() : walked, walked.empty() ? expected + "\n" : expected) << target;
  }
}

}  // namespace
}  // namespace vorlisk
