// Open and reveal: what is started with which arguments (injected starter and
// file manager), the Windows command-line quoting, and one real start of a
// stand-in opener found on PATH.
#include "shell/open_reveal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop_module.h"
#include "support/recording_starter.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using testing::RecordingFileManager;
using testing::RecordingStarter;
using testing::TempDir;
using testing::StartedProcess;

// Drives open_path and reveal_path with recording doubles that keep each start and each file
// manager call, so a test can compare the exact program and argument list. A reveal goes one of
// two ways: the file manager double takes the call and the starter stays empty, or its fail_with
// is set and the parent folder goes to the opener instead. Windows quoting is checked as plain
// string functions. The RealOpener fixture then changes PATH for real process starts, and the last
// test points the real file manager at a bus address with no socket behind it.
TEST(OpenPath, StartsTheOpenerWithThePathAsOneArgument) {
  // A blank, a plain folder, a dash right after the slash and a drive path: each must arrive
  // whole, as the single argument.
  for (const std::string path : {"/home/ann/My Files/report.pdf", "/srv", "/-x", "C:\\Data\\a b.txt"}) {
    RecordingStarter starter;
    ASSERT_TRUE(open_path(path, starter)) << path;
    EXPECT_EQ(starter.started, (std::vector<StartedProcess>{{"xdg-open", {path}}})) << path;
  }
  RecordingStarter twice;
  ASSERT_TRUE(open_path("/a", twice));
  ASSERT_TRUE(open_path("/a", twice));
  EXPECT_EQ(twice.started.size(), 2u) << "every call starts its own opener";
}

TEST(OpenPath, StartFailureIsTheCommandsError) {
  RecordingStarter starter;
  // With fail_with set the double refuses the start, and its text must come back unchanged behind
  // the "could not open: " prefix.
  starter.fail_with = "No such file or directory (os error 2)";
  Status s = open_path("/a", starter);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not open: No such file or directory (os error 2)");
}

TEST(RevealPath, AsksTheFileManagerWithAFileUri) {
  RecordingStarter starter;
  RecordingFileManager fm;
  ASSERT_TRUE(reveal_path("/home/ann/My Files/50%ü#?.txt", starter, fm));
  ASSERT_EQ(fm.calls.size(), 1u);
  // "%" becomes %25, "ü" its two UTF-8 bytes %C3%BC, "#" %23 and "?" %3F. Left bare, "#" or "?"
  // would end the path part of the URI and the name would be cut short.
  EXPECT_EQ(fm.calls[0], std::vector<std::string>{"file:///home/ann/My%20Files/50%25%C3%BC%23%3F.txt"});
  EXPECT_TRUE(starter.started.empty()) << "nothing else starts when the file manager took the call";
}

// A name that is not UTF-8 travels in its text form (x and U+F7FF for the byte
// 0xFF); the opener and the file manager get the file's own bytes.
TEST(OpenAndReveal, HandTheSystemTheBytesOfANameThatIsNotUtf8) {
  // The bytes EF 9F A9 are U+F7E9, which stands for the byte 0xE9 just as U+F7FF stands for 0xFF:
  // the low eight bits carry the original byte.
  const std::string text = "/srv/caf\xEF\x9F\xA9/x\xEF\x9F\xBF";
  RecordingStarter opener;
  ASSERT_TRUE(open_path(text, opener));
  EXPECT_EQ(opener.started, (std::vector<StartedProcess>{{"xdg-open", {"/srv/caf\xE9/x\xFF"}}}));
  RecordingStarter starter;
  RecordingFileManager fm;
  ASSERT_TRUE(reveal_path(text, starter, fm));
  EXPECT_EQ(fm.calls, (std::vector<std::vector<std::string>>{{"file:///srv/caf%E9/x%FF"}}));
  fm.fail_with = "no file manager";
  ASSERT_TRUE(reveal_path(text, starter, fm));
  // The starter served both reveals, yet it holds one start: the first was taken by the file
  // manager, and the second opened the parent with its raw byte E9.
  EXPECT_EQ(starter.started, (std::vector<StartedProcess>{{"xdg-open", {"/srv/caf\xE9"}}}));
}

TEST(RevealPath, FallsBackToOpeningTheParentFolder) {
  struct Case {
    std::string path;
    std::string opened;
    // Whether the file manager must have been asked before the fallback; false means the opener is
    // tried directly.
    bool asks_bus;
  };
  // A trailing slash does not count as a level, so "/home/ann/folder/" opens "/home/ann". The root
  // is its own parent. A file at the top of a drive opens "C:\" with its backslash, because "C:"
  // alone means the current folder of that drive.
  const Case cases[] = {
      {"/home/ann/report.pdf", "/home/ann", true},
      {"/home/ann/folder/", "/home/ann", true},
      {"/top", "/", true},
      {"/", "/", true},
      {"C:\\Data\\x.txt", "C:\\Data", false},  // no file manager URI for a drive path
      {"C:\\x.txt", "C:\\", false},
  };
  for (const Case& c : cases) {
    RecordingStarter starter;
    RecordingFileManager fm;
    fm.fail_with = "The name org.freedesktop.FileManager1 was not provided by any .service files";
    ASSERT_TRUE(reveal_path(c.path, starter, fm)) << c.path;
    EXPECT_EQ(fm.calls.size(), c.asks_bus ? 1u : 0u) << c.path;
    EXPECT_EQ(starter.started, (std::vector<StartedProcess>{{"xdg-open", {c.opened}}})) << c.path;
  }
}

// Percent-decoding of a file URI's path, to check that the URI names the path.
std::string uri_path(std::string_view uri) {
  EXPECT_EQ(uri.rfind("file://", 0), 0u) << uri;
  uri.remove_prefix(7);
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    // The bound asks for two more characters after the "%". A cut-off escape at the end goes to
    // the other branch, where "%" is not in the allowed set and fails the check.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment then steps over the "%" place.
      i += 2;
    } else {
      // Only letters, digits, "-._~" and "/" may stand unescaped. The cast matters because isalnum
      // is undefined for negative char values.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(uri[i])) || std::string_view("-._~/").find(uri[i]) != std::string_view::npos)
          << "unencoded byte in " << uri;
      out.push_back(uri[i]);
    }
  }
  return out;
}

// Every byte is legal in a Linux name but "/" and NUL: the file manager gets a
// URI that names the path exactly, the fallback the parent folder unchanged.
TEST(RevealPath, PosixNamesOfAnyBytesAreRevealed) {
  // Names that already look escaped are the telling ones: the "%" of "a%22b" must itself be
  // encoded, giving "a%2522b", or decoding would turn it into a quote and name another file.
  const std::string paths[] = {"/tmp/say \"hi\".txt", "/tmp/\"", "/tmp/a%22b", "/tmp/back\\slash/#?&;=+,@",
                               "/tmp/line\nbreak\ttab", "/tmp/\x7f\x01ctl", "/tmp/%2F/x"};
  for (const std::string& path : paths) {
    RecordingStarter starter;
    RecordingFileManager fm;
    ASSERT_TRUE(reveal_path(path, starter, fm)) << path;
    ASSERT_EQ(fm.calls.size(), 1u) << path;
    ASSERT_EQ(fm.calls[0].size(), 1u);
    EXPECT_EQ(uri_path(fm.calls[0][0]), path);
    EXPECT_TRUE(starter.started.empty());
    // The same doubles go on, now refusing. The starter was empty until here, so the fallback must
    // be its one entry.
    fm.fail_with = "no file manager";
    ASSERT_TRUE(reveal_path(path, starter, fm)) << path;
    EXPECT_EQ(starter.started, (std::vector<StartedProcess>{{"xdg-open", {parent_folder(path)}}})) << path;
  }
}

TEST(RevealPath, RefusesADoubleQuoteInAWindowsPathBeforeStartingAnything) {
  RecordingStarter starter;
  RecordingFileManager fm;
  // The quote is refused for a drive path only; the POSIX names with quotes above are revealed.
  Status s = reveal_path("C:\\Users\\say \"hi\".txt", starter, fm);
  ASSERT_FALSE(s);
  // rfind with position 0 is a starts-with test, so the wording after the prefix stays free.
  EXPECT_EQ(s.error().rfind("could not open Files: ", 0), 0u) << s.error();
  EXPECT_TRUE(fm.calls.empty());
  EXPECT_TRUE(starter.started.empty());
}

TEST(RevealPath, FallbackStartFailureIsTheCommandsError) {
  RecordingStarter starter;
  starter.fail_with = "Permission denied (os error 13)";
  RecordingFileManager fm;
  fm.fail_with = "no session bus";
  // Both ways fail here: the file manager's "no session bus" is dropped, and the reply carries the
  // error of the opener's start.
  Status s = reveal_path("/a/b", starter, fm);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not open Files: Permission denied (os error 13)");
}

TEST(WindowsCommandLine, QuotingTable) {
  // Backslashes are doubled only when a quote follows them. In a\"b the one backslash becomes two
  // and the quote gets its own, three in all. An empty argument needs a pair of quotes, or it
  // would vanish from the command line.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("")"},
      {R"(C:\Users)", R"(C:\Users)"},
      {R"(C:\My Files)", R"("C:\My Files")"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},      // the closing quote must not be escaped
      {R"(C:\trail\)", R"(C:\trail\)"},               // no quotes, so no doubling
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(\\server\share\x y)", R"("\\server\share\x y")"},  // leading backslashes stay
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(windows_quote_argument(arg), quoted) << arg;

  const std::string explorer = R"(C:\Windows\explorer.exe)";
  // The program is quoted even without a blank in it, while the path follows the table above.
  EXPECT_EQ(windows_open_command_line(explorer, R"(C:\My Files)"), R"("C:\Windows\explorer.exe" "C:\My Files")");
  EXPECT_EQ(windows_open_command_line(explorer, R"(C:\Data)"), R"("C:\Windows\explorer.exe" C:\Data)");
  EXPECT_EQ(windows_open_command_line(explorer, ""), R"("C:\Windows\explorer.exe" "")");
  // "/select," stays outside the quotes, which enclose the path alone.
  EXPECT_EQ(windows_reveal_command_line(explorer, R"(C:\My Files\a.txt)"),
            R"("C:\Windows\explorer.exe" /select,"C:\My Files\a.txt")");
  EXPECT_EQ(windows_reveal_command_line(explorer, ""), R"("C:\Windows\explorer.exe" /select,"")");
}

// Polls up to 200 times with 10 ms between, about two seconds, since the opener writes from a
// process of its own. A final newline marks the text as complete; on timeout the result is empty.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A stand-in opener first on PATH writes its arguments, one a line, to a file.
class RealOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_.path() + "/args";
    const std::string script = dir_.path() + "/xdg-open";
    // The brackets show where each argument begins and ends, and echo adds the newline that
    // wait_for_file looks for. Writing to a .tmp name and renaming it keeps a half-written answer
    // from being read.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > '" << out_
                          << ".tmp'\necho >> '" << out_ << ".tmp'\nmv '" << out_ << ".tmp' '" << out_ << "'\n";
    chmod(script.c_str(), 0755);
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    // The old folders stay behind the new one because the script itself needs mv from them.
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  TempDir dir_;
  std::string out_;
  std::string old_path_;
};

TEST_F(RealOpener, OpenAndRevealFallbackStartTheOpenerOnPath) {
  ASSERT_TRUE(open_path("/tmp/a b; echo $(id)", system_process_starter()));
  EXPECT_EQ(wait_for_file(out_), "</tmp/a b; echo $(id)>\n") << "one argument, no shell";
  // Without this the next wait would return the first answer at once.
  std::filesystem::remove(out_);

  RecordingFileManager fm;
  fm.fail_with = "no file manager";
  ASSERT_TRUE(reveal_path("/tmp/x y/z", system_process_starter(), fm));
  EXPECT_EQ(wait_for_file(out_), "</tmp/x y>\n");
}

TEST_F(RealOpener, MissingOpenerIsAnError) {
  // PATH is cut down to the temporary folder, so an xdg-open installed on the machine cannot stand
  // in for the deleted script.
  setenv("PATH", dir_.path().c_str(), 1);
  std::filesystem::remove(dir_.path() + "/xdg-open");
  Status s = open_path("/a", system_process_starter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not open: No such file or directory (os error 2)");
}

// The file manager of the desktop module as built beside the program.
TEST(SessionFileManager, NoBusIsAnErrorNotAHang) {
#ifndef VORLISK_DESKTOP_MODULE
  GTEST_SKIP() << "the desktop module is not part of this build";
#else
  Result<const DesktopModule*> module = load_desktop_module(VORLISK_DESKTOP_MODULE);
  ASSERT_TRUE(module.ok()) << module.error();
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlisk-test-bus", 1);
  Status s = (*module)->file_manager()->show_items({"file:///tmp"});
  // The environment is put back before the check. The old pointer is only tested for null here;
  // its text was copied earlier because setenv may invalidate it.
  if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(s);
#endif
}

}  // namespace
}  // namespace vorlisk
