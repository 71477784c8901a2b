// The service manager's notify protocol: one datagram with the notice text to a
// socket named by a path or, with "@", in the abstract namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace vorlisk
