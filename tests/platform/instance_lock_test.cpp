// Single instance, shutdown mark and launch at login on real sockets and files.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(ShutdownMark, HeldUntilTheProcessEndsAndWaitedFor) {
  std::string name = shutdown_mark_name(current_user_id()) + "-test-" + std::to_string(::getpid());
  EXPECT_FALSE(shutdown_mark_present(name));
  EXPECT_FALSE(wait_for_shutdown_mark(name, std::chrono::milliseconds(100)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    hold_shutdown_mark(name);
    hold_shutdown_mark(name);  // again: no change
    char c = 1;
    (void)!write(ready[1], &c, 1);
    usleep(300 * 1000);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(shutdown_mark_present(name));
  auto waited = wait_for_shutdown_mark(name, std::chrono::seconds(10));
  ASSERT_TRUE(waited);
  EXPECT_GE(waited->count(), 100);
  EXPECT_LT(waited->count(), 5000);
  EXPECT_FALSE(shutdown_mark_present(name));
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(shutdown_mark_name(1000), "vorlisk-shutdown-1000");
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

}  // namespace
}  // namespace vorlisk
