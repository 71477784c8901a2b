// Role choice, the restart-wait process id and the wait for a predecessor
// process.
#include "main/entry.h"
#include "index/excludes.h"
#include "support/app_fixture.h"
#include "platform/process_wait.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vorlisk {
namespace {

// A selector counts only as the exact second argument: other case, "=1" or an option before it
// leaves the desktop role. A role that takes a parameter also needs one: "--hash" alone gives no
// role, "--hash /x" does, while words after "--restore" change nothing.
TEST(Entry, SelectorChoosesTheRole) {
  struct Case {
    std::vector<std::string> args;
    const char* role;  // nullptr: the desktop application
  };
  const Case cases[] = {
      {{"vorlisk"}, nullptr},
      {{"vorlisk", "--restore"}, "--restore"},
      {{"vorlisk", "--restore", "more", "words"}, "--restore"},
      {{"vorlisk", "--hash"}, nullptr},
      {{"vorlisk", "--hash", "/x"}, "--hash"},
      {{"vorlisk", "--bench"}, nullptr},
      {{"vorlisk", "--bench", "C:", "save"}, "--bench"},
      {{"vorlisk", "--Restore"}, nullptr},
      {{"vorlisk", "--restore=1"}, nullptr},
      {{"vorlisk", "--hidden", "--restore"}, nullptr},
      {{"vorlisk", "--restart-wait", "12", "--restore"}, nullptr},
  };
  for (const auto& c : cases) {
    const RoleSpec* role = choose_role(c.args);
    // Only a label for failure messages; the size check keeps the bare {"vorlisk"} case from
    // reading past the end.
    std::string name = c.args.size() > 1 ? c.args[1] : "(none)";
    if (c.role) {
      // ASSERT rather than EXPECT, since the next line dereferences the pointer.
      ASSERT_NE(role, nullptr) << name;
      EXPECT_EQ(role->selector, c.role) << name;
    } else {
      EXPECT_EQ(role, nullptr) << name;
    }
  }
}

// A mistyped option, a stray word or a role without its parameter prints the
// usage to standard error and exits 2: the desktop never starts for it.
TEST(Entry, AnUnknownOptionPrintsTheUsageAndExits2) {
  struct Case {
    std::vector<std::string> args;
    const char* unknown;  // nullptr: the desktop starts
  };
  // Each unknown entry is the first argument the desktop cannot take. "--hash" alone lands here
  // because choose_role refuses it without its file, and "--restore" after "--hidden" because a
  // selector counts only in first place.
  const Case cases[] = {
      {{"vorlisk"}, nullptr},
      {{"vorlisk", "--hidden"}, nullptr},
      {{"vorlisk", "--restart-wait", "12"}, nullptr},
      {{"vorlisk", "--restart-wait", "12", "--hidden"}, nullptr},
      {{"vorlisk", "--versoin"}, "--versoin"},
      {{"vorlisk", "-h"}, "-h"},
      {{"vorlisk", "/home"}, "/home"},
      {{"vorlisk", "--hash"}, "--hash"},
      {{"vorlisk", "--hidden", "--restore"}, "--restore"},
      {{"vorlisk", "--restart-wait"}, "--restart-wait"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> unknown = unknown_desktop_argument(c.args);
    // The null case is turned into nullopt by hand, as a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(unknown, c.unknown ? std::optional<std::string>(c.unknown) : std::nullopt) << c.args.back();
    if (!c.unknown) continue;
    bool desktop_started = false;
    // The role body captures nothing, so it reaches the flag through a static pointer, set again
    // on each pass because desktop_started is a new variable every time.
    static bool* started = nullptr;
    started = &desktop_started;
    RoleBody desktop = [](const std::vector<std::string>&, ConsoleIo, const std::shared_ptr<const Platform>&) {
      *started = true;
      return 0;
    };
    std::ostringstream out, err;
    EXPECT_EQ(run_entry(c.args, ConsoleIo{out, err}, real_platform(), desktop), 2) << c.unknown;
    EXPECT_FALSE(desktop_started) << c.unknown;
    EXPECT_EQ(out.str(), "") << c.unknown;
    EXPECT_EQ(err.str(), std::string("vorlisk: unknown option or missing parameter: ") + c.unknown + "\n" + help_text());
  }
}

TEST(Entry, DesktopRoleRunsOnThePlatformItWasGiven) {
  // The desktop role's application reads the settings of the platform's data
  // folder: its exclude list is what the indexes are marked from.
  testing::TempDataDir data;
  std::filesystem::create_directories(data.data_dir());
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the role body creates the application.
  std::ofstream(data.data_dir() + "/settings.json") << R"({"excludes":["/srv/skip"]})";
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->data_dir = data.data_dir();
  RoleBody desktop = [](const std::vector<std::string>& args, ConsoleIo, const std::shared_ptr<const Platform>& given) {
    AppOptions options;
    options.platform = given;
    AppHandle app = AppHandle::create(std::move(options));
    // 7 stands for success, distinct from the 1 of a failed check and the 2 of a usage error. The
    // size of 3 shows that the body receives the whole command line, restart option included.
    return read_excludes(app.exclude_reader()) == std::vector<std::string>{"/srv/skip"} && args.size() == 3 ? 7 : 1;
  };
  std::ostringstream out, err;
  // Process id 0 is valid to parse but names no process to wait for, as the last two tests check.
  EXPECT_EQ(run_entry({"vorlisk", "--restart-wait", "0"}, ConsoleIo{out, err}, platform, desktop), 7);
  EXPECT_EQ(err.str(), "");
  // Both runs write to the same streams, so err had to be empty after the first for the exact
  // comparison below.
  EXPECT_EQ(run_entry({"vorlisk", "--hidden"}, ConsoleIo{out, err}, real_platform(), nullptr), EXIT_DESKTOP_FAILED);
  EXPECT_EQ(err.str(), usage_text() + "the desktop application is not part of this build\n");
  EXPECT_EQ(out.str(), "");
}

TEST(Entry, RestartPidParsing) {
  // The range ends at the largest uint32_t: 4294967295 parses, one more gives nullopt instead of
  // wrapping to 0. One leading "+" is accepted; blanks, a minus sign and trailing letters are not.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"4242", 4242u}, {"+7", 7u}, {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
      {"++1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_restart_pid(text), pid) << '"' << text << '"';
}

TEST(Entry, WaitsForAPredecessorToEnd) {
  // The test's own process is certainly still running, so the wait can end only by its 30 ms
  // limit.
  EXPECT_EQ(wait_for_process_exit(static_cast<uint32_t>(::getpid()), std::chrono::milliseconds(30)),
            ProcessWait::TimedOut);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, without running the exit handlers or flushing the stream buffers copied
  // from the test process.
  if (child == 0) ::_exit(0);
  // The child is not reaped yet, so once it ends it stays in the process table as a zombie; that
  // must count as Ended, not run into the ten seconds.
  EXPECT_EQ(wait_for_process_exit(static_cast<uint32_t>(child), std::chrono::seconds(10)), ProcessWait::Ended);
  ::waitpid(child, nullptr, 0);
  // waitpid has removed the zombie, so the same id now names no process.
  EXPECT_EQ(wait_for_process_exit(static_cast<uint32_t>(child), std::chrono::seconds(10)), ProcessWait::NotFound);
  EXPECT_EQ(wait_for_process_exit(0, std::chrono::seconds(10)), ProcessWait::NotFound);
}

}  // namespace
}  // namespace vorlisk
