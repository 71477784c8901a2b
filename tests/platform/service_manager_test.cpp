// The service manager's notify protocol: one datagram with the notice text to a
// socket named by a path or, with "@", in the abstract namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/service_manager.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

// A datagram socket bound at `name` (a path, or "@..." abstract).
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Receiver() { close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotice, OneDatagramToAPathOrAnAbstractName) {
  testing::TempDir dir;
  std::string path = dir.file("notify");
  Receiver by_path(path);
  ASSERT_TRUE(by_path.bound());
  ASSERT_TRUE(send_service_notice(path, "READY=1\nSTATUS=running").ok());
  EXPECT_EQ(by_path.receive(), "READY=1\nSTATUS=running");

  std::string abstract = "@vorlisk-notify-test-" + std::to_string(getpid());
  Receiver by_name(abstract);
  ASSERT_TRUE(by_name.bound());
  ASSERT_TRUE(send_service_notice(abstract, "STOPPING=1").ok());
  EXPECT_EQ(by_name.receive(), "STOPPING=1");

  EXPECT_FALSE(send_service_notice("relative/name", "READY=1").ok());
  EXPECT_FALSE(send_service_notice(dir.file("nobody-listens"), "READY=1").ok());
}

// The stop control in a child process, with SIGTERM sent to the whole process.
// `early_thread`: a thread started before the control is set up, which lets
// SIGTERM through (as one that a library starts while it loads). The child
// reports "stopped" on a pipe when the handler runs and exits 0; a signal taken
// by its default action ends it by SIGTERM instead.
struct StopOutcome {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string said;
};

StopOutcome stop_a_child(bool early_thread) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int out = fds[1];
    if (early_thread) {
      std::thread([] {
        for (;;) pause();
      }).detach();
    }
    Status set = on_stop_signal([out] {
      (void)!write(out, "stopped", 7);
      _exit(0);
    });
    if (!set) _exit(2);
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 600; ++i) usleep(100000);  // the handler ends the process
    _exit(3);
  }
  close(fds[1]);
  StopOutcome outcome;
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 60000) > 0) {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) outcome.said.assign(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

TEST(StopSignal, RunsTheHandlerWhicheverThreadTheSignalLandsOn) {
  for (bool early_thread : {false, true}) {
    StopOutcome o = stop_a_child(early_thread);
    const char* name = early_thread ? "with a thread started before" : "alone";
    EXPECT_TRUE(o.exited) << name << ": ended by signal " << o.signal;
    EXPECT_EQ(o.code, 0) << name;
    EXPECT_EQ(o.said, "stopped") << name;
  }
}

}  // namespace
}  // namespace vorlisk
