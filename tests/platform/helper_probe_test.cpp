// The helper probe answers true only while something listens at the socket
// path: a stale socket file, a regular file or a folder there is no helper.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/helper_socket.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// A socket file whose socket was bound and then closed without removing it, as
// a helper that crashed leaves it.
void make_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  close(fd);
  ASSERT_TRUE(fs::is_socket(path));
}

TEST(HelperProbe, AnswersOnlyWhileAHelperListens) {
  char tmpl[] = "/tmp/vorlisk-probe-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/file") << "x";
  fs::create_directory(dir + "/folder");
  make_stale_socket(dir + "/stale.sock");
  for (const char* name : {"missing.sock", "file", "folder", "stale.sock"}) {
    EXPECT_FALSE(helper_socket_answers(HelperEndpoint{dir + "/" + name, 0})) << name;
  }
  EXPECT_FALSE(helper_socket_answers(HelperEndpoint{"", 0}));
  EXPECT_FALSE(helper_socket_answers(HelperEndpoint{dir + "/" + std::string(200, 'n'), 0})) << "too long";
  {
    Result<HelperListener> live = HelperListener::listen(dir + "/live.sock");
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_TRUE(helper_socket_answers(HelperEndpoint{dir + "/live.sock", 0}));
    // The probe closes at once: the helper sees a client and then the end of it.
    Result<HelperListener::Accepted> client = live->accept();
    ASSERT_TRUE(client.ok()) << client.error();
    char byte;
    StreamIo io = client->stream->read_some(&byte, 1);
    EXPECT_FALSE(io.failed());
    EXPECT_EQ(io.bytes, 0u);
  }
  EXPECT_FALSE(helper_socket_answers(HelperEndpoint{dir + "/live.sock", 0})) << "listener gone";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlisk
