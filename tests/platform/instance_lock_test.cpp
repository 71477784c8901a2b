// Single instance, shutdown mark and launch at login on real sockets and files.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/login_start.h"

namespace vorlisk {
namespace {

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlisk-inst-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
  std::function<void(InstanceMessage)> sink() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
};

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndTheFirstTakesThem) {
  std::string dir = temp_dir();
  std::string socket = dir + "/run/instance.sock";
  Inbox inbox;
  auto first = claim_single_instance(socket, {{"vorlisk"}, "/"}, inbox.sink(), current_user_id());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_FALSE(first->handed_over);
  EXPECT_EQ(std::filesystem::status(dir + "/run").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto second = claim_single_instance(socket, {{"vorlisk", "--hidden", std::string("x\0y", 3)}, "/home/me"},
                                      [](InstanceMessage) { ADD_FAILURE(); }, current_user_id());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  std::unique_lock lock(inbox.mutex);
  ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !inbox.got.empty(); }));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"vorlisk", "--hidden", std::string("x\0y", 3)}));
  EXPECT_EQ(inbox.got[0].cwd, "/home/me");
  lock.unlock();
  first->listener.reset();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, APeerOfAnotherUidIsRefusedAndAStaleSocketIsReplaced) {
  std::string dir = temp_dir();
  std::string socket = dir + "/instance.sock";
  Inbox inbox;
  // The listener serves only a uid that is not ours: our message is refused.
  auto first = claim_single_instance(socket, {{"vorlisk"}, "/"}, inbox.sink(), current_user_id() + 1);
  ASSERT_TRUE(first && first->listener);
  Status sent = send_to_instance(socket, {{"vorlisk", "--hidden"}, "/"});
  EXPECT_FALSE(sent);
  EXPECT_TRUE(inbox.got.empty());
  first->listener.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));

  // A socket file that nobody serves (a crashed instance) is taken over.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto fresh = claim_single_instance(socket, {{"vorlisk"}, "/"}, inbox.sink(), current_user_id());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->listener);
  EXPECT_TRUE(send_to_instance(socket, {{"vorlisk"}, "/"}));
  fresh->listener.reset();
  std::filesystem::remove_all(dir);
}

// The first instance claims the socket before its windows exist and names its
// handler only then: a second start that comes in between is taken (it ends
// as handed over) and reaches the handler once it is set, in order.
TEST(SingleInstance, SecondStartsBeforeTheHandlerIsSetAreQueuedForIt) {
  std::string dir = temp_dir();
  std::string socket = dir + "/run/instance.sock";
  auto first = claim_single_instance(socket, {{"vorlisk"}, "/"}, nullptr, current_user_id());
  ASSERT_TRUE(first && first->listener) << (first ? "" : first.error());
  for (const char* arg : {"--one", "--two"}) {
    auto early = claim_single_instance(socket, {{"vorlisk", arg}, "/"}, nullptr, current_user_id());
    ASSERT_TRUE(early) << early.error();
    EXPECT_TRUE(early->handed_over);
  }
  Inbox inbox;
  first->listener->set_handler(inbox.sink());
  EXPECT_TRUE(send_to_instance(socket, {{"vorlisk", "--three"}, "/"}));
  std::unique_lock lock(inbox.mutex);
  ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(60), [&] { return inbox.got.size() == 3; }));
  std::vector<std::string> order;
  for (const auto& m : inbox.got) order.push_back(m.args.at(1));
  EXPECT_EQ(order, (std::vector<std::string>{"--one", "--two", "--three"}));
  lock.unlock();
  first->listener.reset();
  std::filesystem::remove_all(dir);
}

// Two first starts at once, many times over: each round makes exactly one
// instance, and the other start hands its message to it.
TEST(SingleInstance, TwoFirstStartsAtOnceMakeOneInstance) {
  std::string dir = temp_dir();
  constexpr int ROUNDS = 150;
  for (int round = 0; round < ROUNDS; ++round) {
    std::string socket = dir + "/r" + std::to_string(round) + "/instance.sock";
    int go[2], report[2], quit[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(quit[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(9);
        auto claim = claim_single_instance(socket, {{"vorlisk"}, "/"}, [](InstanceMessage) {}, current_user_id());
        char outcome = !claim ? 'E' : claim->listener ? 'L' : claim->handed_over ? 'H' : '?';
        (void)!write(report[1], &outcome, 1);
        // An instance lives on until the round is over.
        if (outcome == 'L') (void)!read(quit[0], &c, 1);
        _exit(0);
      }
    }
    char start[2] = {1, 1};
    ASSERT_EQ(write(go[1], start, 2), 2);
    std::string outcomes;
    for (int i = 0; i < 2; ++i) {
      char c;
      ASSERT_EQ(read(report[0], &c, 1), 1) << "round " << round;
      outcomes += c;
    }
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, "HL") << "round " << round;
    close(quit[1]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    for (int* p : {go, report, quit}) {
      close(p[0]);
      if (p != quit) close(p[1]);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, ALiveSocketThatTakesNoMessageIsNeverRemoved) {
  std::string dir = temp_dir();
  std::string socket = dir + "/instance.sock";
  // Listens, but never accepts: not stale, so not ours to replace.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  auto claim = claim_single_instance(socket, {{"vorlisk"}, "/"}, [](InstanceMessage) {}, current_user_id());
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "an instance runs on " + socket + " but did not take the message");
  struct stat st {};
  EXPECT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  close(fd);
  std::filesystem::remove_all(dir);
}

// A child that holds the mark until told to end, reporting once it holds it.
struct MarkHolder {
  pid_t pid = -1;
  int ready[2] = {-1, -1}, quit[2] = {-1, -1};
  explicit MarkHolder(const std::string& path) {
    if (pipe(ready) != 0 || pipe(quit) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(quit[1]);
      hold_shutdown_mark(path);
      hold_shutdown_mark(path);  // again: no change
      char c = 1;
      (void)!write(ready[1], &c, 1);
      (void)!read(quit[0], &c, 1);
      _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
  }
  void release() {
    if (quit[1] >= 0) close(quit[1]);
    quit[1] = -1;
  }
  ~MarkHolder() {
    release();
    if (pid > 0) waitpid(pid, nullptr, 0);
    for (int f : {ready[0], ready[1], quit[0]}) close(f);
  }
};

TEST(ShutdownMark, HeldUntilTheProcessEndsAndWaitedFor) {
  std::string dir = temp_dir();
  std::string mark = dir + "/run/shutdown.lock";
  EXPECT_FALSE(shutdown_mark_present(mark));
  EXPECT_FALSE(wait_for_shutdown_mark(mark, std::chrono::milliseconds(100)));
  {
    MarkHolder holder(mark);
    ASSERT_GT(holder.pid, 0);
    EXPECT_TRUE(shutdown_mark_present(mark));
    EXPECT_EQ(std::filesystem::status(dir + "/run").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Still held while the waiter waits; released when the holder ends.
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.release();
    });
    auto waited = wait_for_shutdown_mark(mark, std::chrono::seconds(60));
    ender.join();
    ASSERT_TRUE(waited);
    EXPECT_GE(waited->count(), 250);
    EXPECT_LT(waited->count(), 60000);
  }
  // The file stays; the mark went with its holder.
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_FALSE(shutdown_mark_present(mark));
  EXPECT_FALSE(wait_for_shutdown_mark(mark, std::chrono::seconds(60)));
  std::filesystem::remove_all(dir);
}

TEST(ShutdownMark, AMarkOutsideAPrivateFolderDoesNotCount) {
  std::string dir = temp_dir();
  std::string mark = dir + "/shutdown.lock";
  MarkHolder holder(mark);
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(shutdown_mark_present(mark));
  // Others may enter the folder: anyone could have put the mark there.
  std::filesystem::permissions(dir, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(shutdown_mark_present(mark));
  EXPECT_FALSE(wait_for_shutdown_mark(mark, std::chrono::seconds(60)));
  holder.release();
  std::filesystem::remove_all(dir);
}

TEST(ShutdownMark, MarkAndSocketLiveInTheRuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(shutdown_mark_path(), "/run/user/1234/vorlisk/shutdown.lock");
  EXPECT_EQ(instance_socket_path(), "/run/user/1234/vorlisk/instance.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_folder(), "/tmp/vorlisk-" + std::to_string(current_user_id()));
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(LoginStart, AutostartEntryWithHidden) {
  std::string dir = temp_dir();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  LoginStart entry;
  entry.executable = "/opt/my \"apps\"/vorlisk";
  EXPECT_EQ(login_start_entry_path(entry), dir + "/autostart/vorlisk.desktop");
  EXPECT_FALSE(*login_start_enabled(entry));
  ASSERT_TRUE(set_login_start(entry, true));
  EXPECT_TRUE(*login_start_enabled(entry));
  std::ifstream in(dir + "/autostart/vorlisk.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"apps\\\\\"/vorlisk\" \"--hidden\"\n"), std::string::npos) << text;
  // The session's list of programs started at login shows the program's icon.
  EXPECT_NE(text.find("\nIcon=vorlisk\n"), std::string::npos) << text;
  ASSERT_TRUE(set_login_start(entry, false));
  EXPECT_FALSE(*login_start_enabled(entry));
  EXPECT_TRUE(set_login_start(entry, false));  // already off
  // An entry the desktop switched off counts as off.
  ASSERT_TRUE(set_login_start(entry, true));
  std::ofstream(dir + "/autostart/vorlisk.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(*login_start_enabled(entry));
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

// The entry's Exec line must start the program at exactly its path, however odd
// the path: the desktop's own tools read the written file, and its launcher
// runs it. (The launcher looks for the program before it expands field codes,
// so it cannot start a path with "%" at all; that entry is checked as text.)
TEST(LoginStart, OddProgramPathsStayOneArgumentOnOneLine) {
  std::string dir = temp_dir();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  const bool validator = std::system("command -v desktop-file-validate > /dev/null 2>&1") == 0;
  const bool launcher = std::system("command -v gio > /dev/null 2>&1") == 0;
  struct Case {
    const char* name;
    std::string folder;
    std::string exec;  // the expected Exec value, when checked as text
  };
  const Case cases[] = {
      {"line ends, quotes, blanks, $ and `", "/my \"apps\"\nExec=/bin/false\n\r\t$HOME `id` \\x '", ""},
      {"percent", "/100% $x",
       "\"" + dir + "/100%% \\\\$x/vorlisk\" \"--hidden\""},
  };
  LoginStart entry;
  for (const Case& c : cases) {
    const std::string folder = dir + c.folder;
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/vorlisk";
    const std::string out = dir + "/ran";
    std::filesystem::remove(out);
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nprintf '<%s>' \"$0\" \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '" << out
             << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    entry.executable = program;
    ASSERT_TRUE(set_login_start(entry, true)) << c.name;
    const std::string path = *login_start_entry_path(entry);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), 8u) << c.name;  // with the icon
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Exec=", 0) == 0; }),
              1)
        << c.name;
    if (validator) {
      EXPECT_EQ(std::system(("desktop-file-validate '" + path + "'").c_str()), 0) << c.name;
    }
    if (!c.exec.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Exec=" + c.exec), lines.end()) << c.name;
      continue;
    }
    if (!launcher) continue;
    ASSERT_EQ(std::system(("gio launch '" + path + "' > /dev/null 2>&1 < /dev/null").c_str()), 0) << c.name;
    for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream ran(out);
    std::string args((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "<" + program + "><--hidden>") << c.name;
  }

  // Bytes that have no escape are refused, and the entry is left as it was.
  for (const std::string& bad : {dir + "/a\x01" "b", dir + "/\xff" "vorlisk"}) {
    entry.executable = bad;
    Status refused = set_login_start(entry, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().rfind("the program's path cannot be written into an autostart entry", 0), 0u);
  }
  std::ifstream again(*login_start_entry_path(entry));
  std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("100%%"), std::string::npos) << text;
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlisk
