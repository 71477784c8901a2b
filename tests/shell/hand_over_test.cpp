// The hand-over: the exit handler's cache saves and log lines, the relaunch
// commands through a recording platform, and the commands without a desktop.
#include "shell/hand_over.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/app_fixture.h"
#include "app/cache_store.h"
#include "shell/commands/desktop_commands.h"
#include "shell/desktop_context.h"
#include "support/command_fixture.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

// Covers how an instance ends and how its successor starts. The exit tests put indexes into an
// application, run the exit handler and check the cache files and the log, which log_texts reads
// with each line's prefix up to the first "] " removed. The relaunch tests use Launches, which
// supplies the executable path, environment and start result and records what was started;
// LaunchProcesses and LaunchEnvironment refer back to it, so it must outlive the platform and
// relauncher made from it. The command tests reach the same relaunches through the command table.
std::vector<std::string> log_texts(const std::string& data_dir) {
  std::ifstream in(data_dir + "/updater.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    size_t text = line.find("] ");
    out.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  return out;
}

// A quit brings both run events (the request, then the end of the loop): the
// caches are saved at the first, once.
TEST(SaveCachesOnExit, TheDesktopsHandlerSavesOnceAtTheFirstRunEvent) {
  for (const std::vector<RunEvent>& events : {std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit},
                                              std::vector<RunEvent>{RunEvent::Exit}}) {
    // Each list of events gets its own folder, so the log holds the lines of one run only.
    testing::TempDataDir tmp;
    AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, tmp.data_dir());
    app.state().volumes.lock()->emplace(1, testing::make_index("/srv/a"));
    const std::function<void(RunEvent)> handler = save_caches_once_on_exit(app);
    for (RunEvent e : events) handler(e);
    auto path = index_cache_path(tmp.data_dir(), "/srv/a");
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::exists(*path));
    auto lines = log_texts(tmp.data_dir());
    // One save logs three lines: the shutdown mark, the start and the end. Saving at both events
    // would give six, as the next test shows for the plain function.
    ASSERT_EQ(lines.size(), 3u) << "saved once for " << events.size() << " run events";
    EXPECT_EQ(lines[1], "exit: saving index caches");
  }
}

// Unlike the handler above, save_caches_on_exit keeps no memory of an earlier call: each event
// saves again and logs its three lines.
TEST(SaveCachesOnExit, SavesEveryIndexOnBothRunEvents) {
  testing::TempDataDir tmp;
  AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, tmp.data_dir());
  {
    // The inner block releases the lock on the volumes before the save has to go through them.
    auto volumes = app.state().volumes.lock();
    volumes->emplace(1, testing::make_index("/srv/a"));
    volumes->emplace(2, testing::make_index("/srv/b"));
  }
  save_caches_on_exit(app, RunEvent::ExitRequested);
  save_caches_on_exit(app, RunEvent::Exit);
  for (const char* root : {"/srv/a", "/srv/b"}) {
    auto path = index_cache_path(tmp.data_dir(), root);
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::exists(*path)) << root;
  }
  auto lines = log_texts(tmp.data_dir());
  ASSERT_EQ(lines.size(), 6u);
  for (size_t round = 0; round < 2; ++round) {
    EXPECT_EQ(lines[round * 3], "handshake: shutdown marked (mutex held until process death)");
    EXPECT_EQ(lines[round * 3 + 1], "exit: saving index caches");
    // The time taken varies, so only the text before and after the number is compared; rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(lines[round * 3 + 2].rfind("exit: caches saved in ", 0), 0u);
    EXPECT_NE(lines[round * 3 + 2].find(" ms; goodbye"), std::string::npos);
  }
}

TEST(SaveCachesOnExit, AFailedSaveIsReportedAndTheOthersAreSaved) {
  testing::TempDataDir tmp;
  AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, tmp.data_dir());
  {
    auto volumes = app.state().volumes.lock();
    volumes->emplace(1, testing::make_index("/srv/a"));
  }
  // The cache folder is a file: every save fails.
  std::filesystem::create_directories(tmp.data_dir());
  std::ofstream(tmp.cache_dir()) << "in the way";
  std::string err = testing::capture_stderr([&] { save_caches_on_exit(app, RunEvent::Exit); });
  EXPECT_EQ(err.rfind("[/srv/a] cache save failed: ", 0), 0u) << err;
  auto lines = log_texts(tmp.data_dir());
  // The failure adds a line between the start and the end, at index 2, and the closing line still
  // follows.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("exit: [/srv/a] cache save FAILED: ", 0), 0u);
}

// Any local account can bind an abstract socket name; the old mark was one.
// Bound by someone else it must not delay a start.
TEST(PredecessorWait, TheOldGlobalMarkNameDelaysNoStart) {
  testing::TempDataDir tmp;
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  // Copied, since the pointer from getenv may not survive the setenv below; the old value is put
  // back at the end for later tests.
  const std::string saved = old_runtime ? old_runtime : "";
  std::filesystem::create_directories(tmp.data_dir());
  setenv("XDG_RUNTIME_DIR", tmp.data_dir().c_str(), 1);
  const std::string name = "vorlisk-shutdown-" + std::to_string(::getuid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract socket name begins with a NUL byte. The zeroed address supplies it at index 0, and
  // the name follows from index 1.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // In an abstract name every byte within the given length counts, so the length stops right after
  // the name. The size of the whole structure would bind a different name, padded with zeros.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  const auto start = std::chrono::steady_clock::now();
  wait_for_predecessor(tmp.data_dir());
  // The bound is generous for a slow machine; the log check below shows that the predecessor check
  // left no line but its last.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(log_texts(tmp.data_dir()),
            std::vector<std::string>{"predecessor check done; starting app (single-instance next)"});
  ::close(fd);
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

// What the relaunches were given and what they did: each start, program first
// (the plain and the elevated ones in one list), and each exit request.
struct Launches {
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::string>> awaited;  // the successor each elevated start waited for
  std::vector<std::chrono::milliseconds> prompt_waits;  // how long each elevated start waited
  int exits = 0;
  // The blank and the quote would break a command line put together as one string, so they show
  // that arguments are passed separately.
  Result<std::string> path = std::string("/opt/it's here/vorlisk");
  // Success by default; a test sets an error here to make every later start fail.
  Status spawn_result;
  std::map<std::string, std::string> env = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/home/me/.Xauthority"},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
  std::vector<std::string> missing;  // programs the system's folders lack; the others are in /usr/bin
  std::optional<std::string> data_dir;

  // The start is noted before the result is returned, so failed attempts are in started as well.
  Status record(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    started.push_back(all);
    return spawn_result;
  }
  // Defined further down, where the two classes it creates are complete.
  std::shared_ptr<const Platform> platform();
  Relauncher relauncher() {
    Relauncher r;
    r.platform = platform();
    // Counts the request instead of ending the test process. It holds a pointer to this object,
    // which must therefore stay in place while the relauncher is used.
    r.request_exit = [this] { ++exits; };
    r.pid = 4242;
    r.data_dir = data_dir;
    return r;
  }
};

// The processes of the relaunches: the executable path and programs are the
// test's, and every start is recorded in its Launches.
class LaunchProcesses final : public LinuxProcessControl {
 public:
  explicit LaunchProcesses(Launches& launches) : launches_(launches), starter_(launches) {}
  Result<std::string> executable_path() const override { return launches_.path; }
  // The method is const but hands out a starter that can be changed, which is why starter_ is
  // mutable.
  ProcessStarter& process_starter() const override { return starter_; }
  // Nothing is awaited: the expected command and the time limit are noted, and the answer comes at
  // once from the same record as a plain start.
  Status start_and_await_exec(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& expected,
                              std::chrono::milliseconds timeout) const override {
    launches_.awaited.push_back(expected);
    launches_.prompt_waits.push_back(timeout);
    return launches_.record(program, args);
  }
  // The folders passed in are ignored, so which ones are searched has to be checked separately,
  // through elevation_program_folders.
  std::string find_program(const std::string& name, const std::vector<std::string>&) const override {
    bool lacking = std::find(launches_.missing.begin(), launches_.missing.end(), name) != launches_.missing.end();
    return lacking ? "" : "/usr/bin/" + name;
  }

 private:
  struct Starter final : ProcessStarter {
    explicit Starter(Launches& l) : launches(l) {}
    Status start(const std::string& program, const std::vector<std::string>& args) override {
      return launches.record(program, args);
    }
    Launches& launches;
  };
  Launches& launches_;
  mutable Starter starter_;
};

// The environment of the relaunches: its variables are the test's.
struct LaunchEnvironment final : testing::TestEnvironment {
  explicit LaunchEnvironment(Launches& l) : TestEnvironment(testing::default_test_settings()), launches(l) {}
  // A variable that is set but empty comes back as an empty string, not as absent, so leaving it
  // out is up to the code that builds the command.
  std::optional<std::string> environment_variable(const std::string& name) const override {
    auto it = launches.env.find(name);
    return it == launches.env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Launches& launches;
};

std::shared_ptr<const Platform> Launches::platform() {
  return std::make_shared<testing::TestPlatform>(PlatformSeams{.processes = std::make_shared<LaunchProcesses>(*this),
                                                               .environment = std::make_shared<LaunchEnvironment>(*this)});
}

TEST(Relaunch, RestartAndElevatedRelaunchPassTheirArgumentsIntact) {
  testing::TempDataDir tmp;
  Launches l;
  l.data_dir = tmp.data_dir();
  auto restarted = restart_app(l.relauncher());
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, "null");
  auto elevated = relaunch_elevated(l.relauncher());
  ASSERT_TRUE(elevated);
  using Args = std::vector<std::string>;
  // pkexec gives the program a minimal environment of its own, so the display, its authority file
  // and the session bus are handed over as arguments of env, ahead of the program.
  EXPECT_EQ(l.started, (std::vector<Args>{{"/opt/it's here/vorlisk", "--restart-wait", "4242"},
                                          {"/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:7",
                                           "XAUTHORITY=/home/me/.Xauthority",
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                           "/opt/it's here/vorlisk", "--restart-wait", "4242"}}));
  // Only the elevated start waits, and it waits for the program itself: pkexec running means no
  // more than that the prompt may be open.
  EXPECT_EQ(l.awaited, (std::vector<Args>{{"/opt/it's here/vorlisk", "--restart-wait", "4242"}}));
  EXPECT_EQ(l.prompt_waits, std::vector<std::chrono::milliseconds>{ELEVATION_PROMPT_WAIT});
  // One exit request for each of the two successful relaunches.
  EXPECT_EQ(l.exits, 2);
  EXPECT_EQ(log_texts(tmp.data_dir()), (Args{"restart_app: spawning successor with --restart-wait"}));
}

// Each case sets the whole environment and names the assignments expected between env and the
// program, in their exact order, or the error when no command can be built.
TEST(Relaunch, ElevatedCommandCarriesTheSessionsDisplayAndBus) {
  using Env = std::map<std::string, std::string>;
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string exe;
    Args middle;        // between env and the program
    std::string error;  // when refused
  };
  // Some values are derived. With HOME=/home/me and no XAUTHORITY, the default
  // /home/me/.Xauthority is passed; the Wayland name wayland-0 is joined to the runtime folder
  // /run/user/1000 to make a full path, and is dropped when there is no such folder. A program
  // path with "=" is refused, because env would take /opt/a=b/v for an assignment instead of the
  // program to run.
  const Case cases[] = {
      {"X11 without XAUTHORITY", {{"DISPLAY", ":0"}, {"HOME", "/home/me"}}, "/opt/v", {"DISPLAY=:0", "XAUTHORITY=/home/me/.Xauthority"}, ""},
      {"X11, no home", {{"DISPLAY", ":0"}}, "/opt/v", {"DISPLAY=:0"}, ""},
      {"Wayland by name",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}},
       "/opt/v",
       {"XDG_RUNTIME_DIR=/run/user/1000", "WAYLAND_DISPLAY=/run/user/1000/wayland-0",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/b"},
       ""},
      {"X11 with a runtime folder", {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/opt/v",
       {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000"}, ""},
      {"a relative runtime folder is left out", {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "run"}}, "/opt/v",
       {"DISPLAY=:0"}, ""},
      {"Wayland by path", {{"WAYLAND_DISPLAY", "/run/w-1"}}, "/opt/v", {"WAYLAND_DISPLAY=/run/w-1"}, ""},
      {"Wayland name without a runtime folder", {{"WAYLAND_DISPLAY", "wayland-0"}}, "/opt/v", {}, ""},
      {"empty values are left out", {{"DISPLAY", ""}, {"XAUTHORITY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}}, "/opt/v", {}, ""},
      {"blanks, quotes and line ends stay inside one argument", {{"DISPLAY", ":0 ; rm -rf /\n"}, {"XAUTHORITY", "/t/'a b'"}},
       "/opt/my \"apps\"/v", {"DISPLAY=:0 ; rm -rf /\n", "XAUTHORITY=/t/'a b'"}, ""},
      {"a path with =", {{"DISPLAY", ":0"}}, "/opt/a=b/v", {},
       "the program's path /opt/a=b/v holds \"=\", which the elevated start can't pass"},
  };
  for (const Case& c : cases) {
    Launches session;
    session.env = c.env;
    // This only builds the command; nothing is started, and 77 is the process the successor is to
    // wait for.
    auto cmd = elevated_relaunch_command(c.exe, 77, *session.platform());
    if (!c.error.empty()) {
      ASSERT_FALSE(cmd) << c.name;
      EXPECT_EQ(cmd.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error();
    Args want{"/usr/bin/pkexec", "/usr/bin/env"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {c.exe, "--restart-wait", "77"});
    EXPECT_EQ(*cmd, want) << c.name;
  }
  // Looked for in the system folders only.
  EXPECT_EQ(elevation_program_folders(), (Args{"/usr/bin", "/bin", "/usr/sbin", "/sbin"}));
  Launches without_pkexec;
  without_pkexec.env.clear();
  // Only pkexec is lacking; the error names it and lists the folders searched.
  without_pkexec.missing = {"pkexec"};
  auto missing = elevated_relaunch_command("/opt/v", 1, *without_pkexec.platform());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "pkexec was not found in /usr/bin, /bin, /usr/sbin or /sbin");
}

// An exit may be requested only after a successful start, or the user would be left with no
// instance at all.
TEST(Relaunch, FailuresLeaveTheInstanceRunning) {
  Launches l;
  l.spawn_result = make_error("No such file or directory (os error 2)");
  // Both functions take a Relauncher and return the same type, so one loop checks that they report
  // a failed start alike.
  for (auto* fn : {&restart_app, &relaunch_elevated}) {
    auto r = fn(l.relauncher());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not relaunch: No such file or directory (os error 2)");
  }
  // The prompt was dismissed: pkexec ends before the elevated program runs.
  l.spawn_result = make_error("/usr/bin/pkexec ended with exit code 126");
  auto refused = relaunch_elevated(l.relauncher());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not relaunch: /usr/bin/pkexec ended with exit code 126");
  // Without its own path the relaunch stops before any start, and this error is passed on without
  // the "could not relaunch" prefix.
  l.path = make_error("Permission denied (os error 13)");
  auto r = restart_app(l.relauncher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  // Holds over all four failed attempts above.
  EXPECT_EQ(l.exits, 0);
}

// Hiding the spotlight answers null even with no desktop, while the two relaunch commands must
// report an error, since no successor would come.
TEST(DesktopCommands, WithoutADesktop) {
  CommandTable table = testing::table_with({register_desktop_commands});
  EXPECT_TRUE(table.problems().empty());
  AppHandle app = testing::make_app();
  EXPECT_EQ(*invoke_command(app, table, "spotlight", "hide_spotlight", CommandArgs()), "null");
  for (const char* name : {"restart_app", "relaunch_elevated"}) {
    auto reply = invoke_command(app, table, "main", name, CommandArgs());
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "could not relaunch: the desktop application is not running");
  }
}

// The desktop context belongs to the application it was put on: another one in
// the same process sees no desktop, and taking it off ends the relaunches.
TEST(DesktopCommands, TheContextIsTheApplicationsOwn) {
  testing::TempDataDir tmp;
  CommandTable table = testing::table_with({register_desktop_commands});
  AppHandle desktop_app = testing::make_app();
  AppHandle other = testing::make_app();
  Launches l;
  l.data_dir = tmp.data_dir();
  auto ctx = std::make_shared<DesktopContext>();
  // The relauncher refers to l, so l has to live for as long as the context can be used.
  ctx->relauncher = l.relauncher();
  set_desktop_context(desktop_app, ctx);
  EXPECT_EQ(desktop_context(desktop_app), ctx);
  EXPECT_EQ(desktop_context(other), nullptr);
  ASSERT_TRUE(invoke_command(desktop_app, table, "main", "restart_app", CommandArgs()));
  EXPECT_EQ(l.started.size(), 1u);
  EXPECT_FALSE(invoke_command(other, table, "main", "restart_app", CommandArgs()));

  // A null context takes the desktop off again; the same command that worked above is now refused.
  set_desktop_context(desktop_app, nullptr);
  auto reply = invoke_command(desktop_app, table, "main", "restart_app", CommandArgs());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "could not relaunch: the desktop application is not running");
  // Still the single start from before: neither the other application's call nor the one after
  // removal started anything.
  EXPECT_EQ(l.started.size(), 1u);
}

}  // namespace
}  // namespace vorlisk
