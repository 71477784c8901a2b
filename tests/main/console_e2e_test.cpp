// End-to-end runs of the built executable on a tiny temporary tree: each
// scenario runs `vorlisk` with its arguments and compares standard output,
// standard error and the exit code. Timings are the only parts matched loosely.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text with every number (digits, with dots between them) as "#" and every
// run of blanks as one blank, so timings, rates, sizes and the right-aligned size
// column compare equal wherever they differ from run to run.
std::string masked(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') ||
                                 (text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')))
        ++i;
      out += '#';
    } else if (c == ' ') {
      while (i < text.size() && text[i] == ' ') ++i;
      out += ' ';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The executable answers the real elevation of the user running the tests.
std::string elevated_line() { return ::geteuid() == 0 ? "Elevated: true\n" : "Elevated: false\n"; }

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "src" / "main" / "vorlisk";
    if (!fs::exists(exe_)) GTEST_SKIP() << "the vorlisk executable is not built: " << exe_;
    std::string pattern = (fs::temp_directory_path() / "vorlisk-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    tree_ = base_ / "tree";
    fs::create_directories(tree_ / "docs" / "old");
    std::ofstream(tree_ / "docs" / "report final.txt") << std::string(20000, 'r');
    std::ofstream(tree_ / "docs" / "old" / "notes.txt") << std::string(5000, 'n');
    std::ofstream(tree_ / "empty.dat").close();
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // The program's XDG folders, all below xdg/ of the test's folder.
  std::string xdg_env() const {
    const fs::path xdg = base_ / "xdg";
    return "XDG_DATA_HOME=" + shell_quoted(xdg.string()) + " XDG_CONFIG_HOME=" + shell_quoted((xdg / "config").string()) +
           " XDG_CACHE_HOME=" + shell_quoted((xdg / "cache").string()) + " XDG_STATE_HOME=" +
           shell_quoted((xdg / "state").string());
  }

  // `display`: the DISPLAY the program sees (none when empty).
  Outcome run(const std::vector<std::string>& args, const std::string& drives = "", const std::string& display = "") {
    std::string cmd = "cd " + shell_quoted(base_.string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                      (display.empty() ? std::string() : "DISPLAY=" + shell_quoted(display) + " ") + xdg_env() +
                      " VORLISK_DRIVES=" + shell_quoted(drives) + " VORLISK_HELPER_SOCKET=" +
                      shell_quoted((base_ / "no-helper.sock").string()) + " " + shell_quoted(exe_.string());
    for (const auto& a : args) cmd += " " + shell_quoted(a);
    cmd += " >out.txt 2>err.txt";
    int status = std::system(cmd.c_str());
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(base_ / "out.txt");
    r.err = slurp(base_ / "err.txt");
    return r;
  }

  // The same run with standard output and error on a pseudo-terminal (script -qec),
  // both read back as one text with the terminal's carriage returns taken out.
  std::string run_on_terminal(const std::vector<std::string>& args) {
    std::string inner = "env -u DISPLAY -u WAYLAND_DISPLAY " + xdg_env() + " " + shell_quoted(exe_.string());
    for (const auto& a : args) inner += " " + shell_quoted(a);
    std::string cmd = "cd " + shell_quoted(base_.string()) + " && script -qec " + shell_quoted(inner) +
                      " /dev/null </dev/null >tty.txt 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string text = slurp(base_ / "tty.txt");
    std::erase(text, '\r');
    return text;
  }

  // The statistics and largest files of a bench of the tree named `shown`, masked.
  std::string stats(const std::string& shown = "") const {
    return masked(elevated_line() + "Scanning " + (shown.empty() ? tree_.string() : shown) + " ...\n[WALK] 3 files + 2 dirs, 1 KB total, in 1 ms (1 "
                  "entries/sec)\nLargest files:\n  1 KB  " + tree_.string() + "/docs/report final.txt\n  1 KB  " +
                  tree_.string() + "/docs/old/notes.txt\n  1 B  " + tree_.string() + "/empty.dat\n");
  }

  fs::path exe_, base_, tree_;
};

TEST_F(ConsoleE2E, BenchFolderPrintsStatisticsAndLargestFiles) {
  Outcome r = run({"--bench", tree_.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(masked(r.out), stats()) << r.out;
  EXPECT_NE(r.out.find("] 3 files + 2 dirs, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n       0.0 B  " + tree_.string() + "/empty.dat\n"), std::string::npos) << r.out;
}

TEST_F(ConsoleE2E, BenchQueryWordsAreJoinedAndTimed) {
  Outcome r = run({"--bench", tree_.string(), "notes", "txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(masked(r.out), stats() + masked("Search 'notes txt': 1 match in 1 ms\n  1 KB  " + tree_.string() +
                                            "/docs/old/notes.txt\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n      4.9 KB  " + tree_.string() + "/docs/old/notes.txt\n"), std::string::npos)
      << "a hit's size is its logical size: " << r.out;
}

TEST_F(ConsoleE2E, BenchWalkstdUsesThePortableWalkAndTimesItsWord) {
  Outcome r = run({"--bench", tree_.string(), "walkstd"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(masked(r.out), stats() + "Search 'walkstd': # matches in # ms\n") << r.out;
}

// The watch of a Linux folder follows it live (the change feed as root, the
// folder checks otherwise) and prints each change as it is applied; Ctrl+C
// ends it with its last line. Each line is waited for, on a tmpfs folder.
TEST_F(ConsoleE2E, BenchWatchOfAFolderPrintsItsChangesLive) {
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string pattern = (shm / "vorlisk-watch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{dir};
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "kept.txt") << "kept";
  const fs::path xdg = base_ / "xdg";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + xdg.string(),
                                  "XDG_CONFIG_HOME=" + (xdg / "config").string(),
                                  "XDG_CACHE_HOME=" + (xdg / "cache").string(),
                                  "XDG_STATE_HOME=" + (xdg / "state").string(),
                                  "VORLISK_HELPER_SOCKET=" + (base_ / "no-helper.sock").string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  const fs::path out = base_ / "watch-out.txt", err = base_ / "watch-err.txt";
  vorlisk::testing::ChildProcess watch({exe_.string(), "--bench", dir.string(), "watch"}, env, out.string(),
                                       err.string());
  ASSERT_TRUE(watch.started());
  const auto shows = [&](const std::string& line) {
    return vorlisk::testing::wait_until([&] { return slurp(out).find("\n" + line + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(shows("Watching " + dir.string() + ": for 15 s — create/rename/delete files now..."))
      << slurp(out) << slurp(err);
  std::ofstream(dir / "made.txt") << "twelve bytes";
  ASSERT_TRUE(shows("  + " + (dir / "made.txt").string())) << slurp(out) << slurp(err);
  fs::rename(dir / "made.txt", dir / "sub" / "renamed.txt");
  ASSERT_TRUE(shows("  + " + (dir / "sub" / "renamed.txt").string())) << slurp(out) << slurp(err);
  fs::remove(dir / "sub" / "kept.txt");
  ASSERT_TRUE(shows("  - " + (dir / "sub" / "kept.txt").string())) << slurp(out) << slurp(err);
  ASSERT_EQ(::kill(watch.pid(), SIGINT), 0);
  std::optional<vorlisk::testing::ChildExit> ended = watch.wait();
  ASSERT_TRUE(ended && ended->exited) << slurp(err);
  EXPECT_EQ(ended->code, 0);
  const std::string printed = slurp(out);
  // The rename may print its new name before or after the old one's removal;
  // the new name itself is never removed.
  EXPECT_EQ(printed.find("\n  - " + (dir / "sub" / "renamed.txt").string() + "\n"), std::string::npos)
      << "the renamed file stays: " << printed;
  EXPECT_NE(printed.find(" changes applied; index now 1 file + 1 dir, "), std::string::npos)
      << "the end of the watch, with the index as the folder now is: " << printed;
}

TEST_F(ConsoleE2E, SaveThenRestore) {
  Outcome none = run({"--restore", "ignored", "words"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(masked(none.out), "# caches restored in # ms total\n");
  EXPECT_EQ(none.out.rfind("0 caches", 0), 0u) << none.out;

  Outcome saved = run({"--bench", tree_.string(), "save"});
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(masked(saved.out),
            stats() + masked("Index cached to " + (base_ / "xdg" / "cache" / "vorlisk" / "indexes").string() + "\n"))
      << saved.out << saved.err;

  Outcome restored = run({"--restore"});
  EXPECT_EQ(restored.code, 0);
  EXPECT_EQ(masked(restored.out), masked("[" + tree_.string() +
                                         "] restored: 3 files + 2 dirs, 1 KB, rebuilt in 1 ms\n1 cache restored "
                                         "in 1 ms total\n"))
      << restored.out;
  EXPECT_NE(restored.out.find("] restored: 3 files + 2 dirs, "), std::string::npos) << restored.out;
}

TEST_F(ConsoleE2E, HashPrintsTheHashOrTheUnreadableText) {
  fs::path file = tree_ / "docs" / "old" / "notes.txt";
  Outcome ok = run({"--hash", file.string(), "extra"});
  EXPECT_EQ(ok.code, 0);
  ASSERT_EQ(ok.out.size(), 20u) << ok.out;
  EXPECT_EQ(ok.out.rfind("OK ", 0), 0u) << ok.out;
  std::string cmd = "PYTHONHASHSEED=0 python3 -c \"print('%016x' % (hash(open('" + file.string() +
                    "','rb').read()) & 0xffffffffffffffff))\" 2>/dev/null";
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) {
      EXPECT_EQ(ok.out, std::string("OK ") + buf);
    }
    ::pclose(p);
  }
  Outcome missing = run({"--hash", (tree_ / "nope").string()});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "UNREADABLE: file not found — it may have moved since the scan\n");

  // Names are bytes: one that is not UTF-8, and one that holds U+F780.
  for (const char* name : {"x\xFF", "x\xEF\x9E\x80"}) {
    fs::copy_file(file, tree_ / name);
    Outcome odd = run({"--hash", (tree_ / name).string()});
    EXPECT_EQ(odd.out, ok.out) << ::testing::PrintToString(std::string(name));
    fs::remove(tree_ / name);
  }
}

TEST_F(ConsoleE2E, ADriveThatCannotBeReadEndsWithAnErrorLine) {
  Outcome r = run({"--bench", "q:"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, elevated_line() + "Scanning q: ...\n");
  EXPECT_NE(r.err.find("[Q:]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nERROR: "), std::string::npos) << r.err;
}

TEST_F(ConsoleE2E, DriveTargetsReadTheMappedVolume) {
  std::string image = (base_ / "c.ntfs").string();
  std::string make = "truncate -s 16M " + shell_quoted(image) + " && mkntfs -F -q -f -s 512 " + shell_quoted(image) +
                     " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkntfs is not available";
  // A fresh volume holds only the file system's own files, all in the root.
  const std::string stats = masked(
      elevated_line() + "Scanning # ...\n[MFT] 1 files + 1 dir, 1 MB total, in 1 ms (1 entries/sec)\n"
      "Largest files:\n  1 MB  C:\\$LogFile\n");
  for (const char* target : {"C:", "c"}) {
    Outcome r = run({"--bench", target, "save"}, "C=" + image);
    EXPECT_EQ(r.code, 0) << target << r.err;
    std::string out = masked(r.out);
    size_t at = out.find("Scanning ");
    ASSERT_NE(at, std::string::npos) << r.out;
    out.replace(at + 9, out.find(" ...") - at - 9, "#");
    EXPECT_EQ(out.rfind(stats, 0), 0u) << target << ": " << r.out;
    EXPECT_NE(r.out.find("\nIndex cached to "), std::string::npos) << target << ": " << r.out << r.err;
  }
  Outcome watched = run({"--bench", "C", "watch"}, "C=" + image);
  EXPECT_EQ(watched.code, 0);
  EXPECT_NE(watched.err.find("No USN journal — cannot watch this target.\n"), std::string::npos) << watched.err;
  Outcome restored = run({"--restore"});
  EXPECT_NE(restored.out.find("[C:] restored: "), std::string::npos) << restored.out;
}

TEST_F(ConsoleE2E, ControlCharactersOfNamesAreEscapedOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is missing";
  const std::string evil = "evil\033[2Jname\x7f\xc2\x9b";  // ESC, DEL and the C1 control CSI
  std::ofstream(tree_ / evil) << std::string(30000, 'e');  // the largest file, listed first
  const std::string shown = "evil\\x1b[2Jname\\x7f\\u009b";

  const std::string bench = run_on_terminal({"--bench", tree_.string(), "evil"});
  EXPECT_EQ(bench.find('\033'), std::string::npos) << bench;
  EXPECT_NE(bench.find("  " + tree_.string() + "/" + shown + "\n"), std::string::npos) << "largest files: " << bench;
  EXPECT_NE(bench.find("Search 'evil': 1 match in "), std::string::npos) << bench;
  size_t listed = 0;
  for (size_t at = bench.find(shown); at != std::string::npos; at = bench.find(shown, at + 1)) ++listed;
  EXPECT_EQ(listed, 2u) << "among the largest files and as the search hit: " << bench;

  // An error line on standard error names the target escaped as well.
  const std::string missing = (tree_ / "gone\033]0;title\007").string();
  const std::string error = run_on_terminal({"--bench", missing, "walkstd"});
  EXPECT_EQ(error.find('\033'), std::string::npos) << error;
  EXPECT_EQ(error.find('\007'), std::string::npos) << error;
  EXPECT_NE(error.find("ERROR: cannot access " + tree_.string() + "/gone\\x1b]0;title\\x07 ("), std::string::npos)
      << error;
  EXPECT_NE(error.find("Scanning " + tree_.string() + "/gone\\x1b]0;title\\x07 ...\n"), std::string::npos) << error;

  // The name reaches the system unchanged: the file is read.
  EXPECT_EQ(run_on_terminal({"--hash", (tree_ / evil).string()}).rfind("OK ", 0), 0u);

  // A pipe gets the name's bytes as they are.
  Outcome piped = run({"--bench", tree_.string(), "evil"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_NE(piped.out.find("  " + tree_.string() + "/" + evil + "\n"), std::string::npos) << piped.out;
  Outcome piped_error = run({"--bench", missing, "walkstd"});
  EXPECT_NE(piped_error.err.find("ERROR: cannot access " + missing + " ("), std::string::npos) << piped_error.err;
}

TEST_F(ConsoleE2E, RelativeTargetsAreFoldersOfTheWorkingFolder) {
  // The runs start in the folder that holds the tree.
  for (const std::string target : {"tree", "tree/", "./tree", "tree/docs/.."}) {
    Outcome r = run({"--bench", target});
    EXPECT_EQ(r.code, 0) << target;
    EXPECT_EQ(r.err, "") << target;
    EXPECT_EQ(masked(r.out), stats(target)) << target;
  }
  Outcome here = run({"--bench", ".", "notes"});
  EXPECT_EQ(here.err, "");
  EXPECT_NE(here.out.find("Search 'notes': 1 match in "), std::string::npos) << here.out;
  EXPECT_NE(here.out.find("  " + (base_ / "tree" / "docs" / "old" / "notes.txt").string() + "\n"), std::string::npos)
      << here.out;
}

TEST_F(ConsoleE2E, HelpAndVersionPrintAndEndWithOrWithoutADisplay) {
  // A display that no server answers: a desktop start would fail on it.
  for (const std::string display : {"", ":97"}) {
    Outcome help = run({"--help"}, "", display);
    EXPECT_EQ(help.code, 0) << display << ": " << help.err;
    EXPECT_EQ(help.err, "") << display;
    EXPECT_EQ(help.out.rfind("usage: vorlisk [--hidden]\n", 0), 0u) << display << ": " << help.out;
    for (const char* mode : {"--restore", "--hash", "--bench", "--service-console", "--install-service", "--help", "--version"})
      EXPECT_NE(help.out.find(std::string(mode)), std::string::npos) << mode;
    Outcome version = run({"--version"}, "", display);
    EXPECT_EQ(version.code, 0) << display << ": " << version.err;
    EXPECT_EQ(version.err, "") << display;
    EXPECT_EQ(masked(version.out), "vorlisk #\n") << version.out;
  }
}

// Only the desktop's own arguments start it; any other one, or a role without
// its parameter, is refused with the usage and exit code 2, display or not.
TEST_F(ConsoleE2E, OtherArgumentsAreRefusedWithTheUsage) {
  const std::vector<std::vector<std::string>> refused = {
      {"--hash"}, {"--bench"}, {"--Restore"}, {"--restore=1"}, {"--versoin"}, {"--restart-wait"},
      {"--restart-wait", "x1", "--restore"}};
  for (const char* display : {"", ":99"}) {
    for (const auto& args : refused) {
      Outcome r = run(args, "", display);
      const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
      EXPECT_EQ(r.code, 2) << name;
      EXPECT_EQ(r.out, "") << name;
      EXPECT_EQ(r.err.rfind("vorlisk: unknown option or missing parameter: ", 0), 0u) << name << ": " << r.err;
      EXPECT_NE(r.err.find("usage: vorlisk [--hidden]\n"), std::string::npos) << name;
    }
  }
}

TEST_F(ConsoleE2E, NoArgumentsOrTheDesktopsOwnAreTheDesktopRole) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--hidden"}, {"--restart-wait", "4294967295", "--hidden"}};
  for (const auto& args : cases) {
    Outcome r = run(args);
    std::string name = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.code, 101) << name;
    EXPECT_EQ(r.out, "") << name;
    // Without a display the desktop application says so, names the command that
    // gives it one, and lists the console modes.
    EXPECT_EQ(r.err.rfind("no display: the desktop application needs one.", 0), 0u) << name << ": " << r.err;
    EXPECT_NE(r.err.find("xvfb-run -a dbus-run-session "), std::string::npos) << name;
    EXPECT_NE(r.err.find("usage: vorlisk --restore\n"), std::string::npos) << name;
  }
}

}  // namespace
