// The built executable as the helper: started by the test in its console role on
// a socket in a temporary folder, with a drive letter mapped to an NTFS image
// made by mkntfs. Its Scan must deliver exactly the entries that this process
// reads directly from the same image; `--service` outside the service manager
// must refuse with its usage text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <poll.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mft/mft_reader.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/drive_map.h"
#include "support/ntfs_image.h"
#include "service/helper_client.h"

extern char** environ;

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

// A child process started without a shell; ended with SIGTERM when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
        const std::string& err) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    exe_ = VORLISK_EXE;
#endif
  }
  // Starts the console server on a socket of the temporary folder and waits (up
  // to a minute) until it answers a handshake; that connection stays open in
  // `first_`. `drives`: the drive map the server reads (none when empty).
  std::unique_ptr<Child> start_server(const std::string& drives = {}) {
    socket_ = dir_.file("run/helper.sock");
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    if (!drives.empty()) environment.push_back("VORLISK_DRIVES=" + drives);
    auto child = std::make_unique<Child>(std::vector<std::string>{exe_, "--service-console", "--socket", socket_},
                                         environment, dir_.file("out.txt"),
                                         dir_.file("err.txt"));
    EXPECT_TRUE(child->started());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      auto stream = connect_helper(endpoint());
      if (stream) {
        first_ = std::move(*stream);
        return child;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the server did not answer: " << testing::read_file_bytes(dir_.file("err.txt"));
    return child;
  }
  HelperEndpoint endpoint() const { return HelperEndpoint{socket_, static_cast<uint32_t>(geteuid())}; }

  std::string exe_;
  testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<ByteStream> first_;
};

// A value of /proc/<pid>/status in kB (VmRSS) or as a count (Threads).
long proc_status(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Whether the server closed the connection (within a minute) rather than keep it.
bool closed_by_server(ByteStream& stream) {
  stream.set_read_bound(std::chrono::minutes(1));
  char byte;
  StreamIo io = stream.read_some(&byte, 1);
  return !io.stalled && (io.bytes == 0 || io.failed());
}

TEST_F(HelperProcess, ServesAScanOfAnNtfsImageAsReadDirectly) {
  std::string missing = testing::ntfs_image_tools_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string image = dir_.file("vol.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 16), "");
  ASSERT_EQ(testing::populate_ntfs_image(image, "dir\t/Docs\nfile\t/Docs/a.txt\t10\nfile\t/Docs/Ünïcode.bin\t70000\n"
                                                "dir\t/Docs/Deep\nfile\t/Docs/Deep/z\t1\n"),
            "");

  std::string socket = dir_.file("run/helper.sock");
  Child helper({exe_, "--service-console", "--socket", socket}, {"VORLISK_DRIVES=X=" + image, "PATH=/usr/bin:/bin"},
               dir_.file("out.txt"), dir_.file("err.txt"));
  ASSERT_TRUE(helper.started());
  HelperEndpoint endpoint{socket, static_cast<uint32_t>(geteuid())};
  Result<std::unique_ptr<ByteStream>> stream = make_error("not tried");
  // Until the process listens (a sanitizer build on a loaded machine takes its
  // time), with a bound of a minute.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    stream = connect_helper(endpoint);
    if (stream) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stream.ok()) << stream.error() << "\n" << testing::read_file_bytes(dir_.file("err.txt"));
  EXPECT_EQ(testing::read_file_bytes(dir_.file("out.txt")),
            "Vorlisk helper serving on " + socket + " (Ctrl+C to stop)\n");

  ScanProgress progress;
  Result<HelperScan> scan = run_helper_scan(**stream, 'x', progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->method, "MFT");
  EXPECT_FALSE(scan->journal.has_value()) << "this platform keeps no change journal";

  testing::set_drive_map("X=" + image);
  Result<VolumeHandle> volume = open_volume(real_platform()->volumes(), 'X');
  ASSERT_TRUE(volume.ok()) << volume.error();
  ScanProgress direct_progress;
  Result<ScanMap> direct = read_mft(*volume, direct_progress);
  testing::set_drive_map(std::nullopt);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_GT(direct->size(), 5u);
  EXPECT_EQ(scan->entries, *direct);

  // The same connection goes on: the watch of a journal this platform does not
  // keep is refused with the journal read's text.
  ASSERT_TRUE(start_helper_watch(**stream, 'X', 1, 0));
  Result<ChangesReply> changes = read_watch_changes(**stream);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error(), "journal read failed (Win32 error 1179)");
}

// A mapped drive the helper cannot open reaches the asking program in this
// system's own words, through the same error reply as ever.
TEST_F(HelperProcess, AVolumeItCannotOpenIsRefusedInThisSystemsWords) {
  const std::string missing = dir_.file("gone.img");
  std::unique_ptr<Child> server = start_server("M=" + missing);
  ASSERT_TRUE(first_);
  ScanProgress progress;
  Result<HelperScan> gone = run_helper_scan(*first_, 'M', progress);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Could not open volume M: " + missing + ": No such file or directory (os error 2).");
  Result<HelperScan> unmapped = run_helper_scan(*first_, 'Q', progress);
  ASSERT_FALSE(unmapped.ok());
  EXPECT_EQ(unmapped.error(), "Could not open volume Q: no device or image is mapped to it (VORLISK_DRIVES).");
}

TEST_F(HelperProcess, AnnouncedLengthsAreRefusedBeforeAnyMemoryIsTaken) {
  std::unique_ptr<Child> server = start_server();
  ASSERT_FALSE(HasFailure());
  const long before_kb = proc_status(server->pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);
  // Eight clients each announce a frame of 64 MiB and send nothing more.
  std::vector<std::unique_ptr<ByteStream>> clients;
  for (int i = 0; i < 8; ++i) {
    auto stream = connect_helper_socket(endpoint());
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_EQ((*stream)->write_some("\x00\x00\x00\x04", 4).bytes, 4u);
    clients.push_back(std::move(*stream));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(closed_by_server(*clients[i])) << "client " << i << " was kept waiting for its payload";
  }
  const long after_kb = proc_status(server->pid(), "VmRSS");
  EXPECT_LT(after_kb - before_kb, 32 * 1024) << "the server grew from " << before_kb << " kB to " << after_kb << " kB";
}

TEST_F(HelperProcess, ConnectionsOfOneUserAreCapped) {
  std::unique_ptr<Child> server = start_server();
  ASSERT_FALSE(HasFailure());
  // Many more idle, handshaken connections than one user may hold: the server
  // keeps a thread for each one it serves and closes the rest at once.
  std::vector<std::unique_ptr<ByteStream>> served;
  served.push_back(std::move(first_));
  size_t refused = 0;
  for (int i = 1; i < 40; ++i) {
    auto stream = connect_helper(endpoint());
    if (stream) {
      served.push_back(std::move(*stream));
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(served.size(), 16u);
  EXPECT_EQ(refused, 24u);
  EXPECT_LE(proc_status(server->pid(), "Threads"), 16 + 8) << "one thread per served connection and a few more";
}

// Connects to `socket` as `user` (a child process that gives up root) and sends
// the handshake: 0 when the server answered it, 1 when it closed the connection.
int handshake_as(const testing::LocalUser& user, const std::string& socket) {
  return testing::run_in_child([&]() -> int {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) return 10;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 11;
    const char handshake[12] = {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    if (send(fd, handshake, sizeof handshake, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof handshake)) return 1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60'000) != 1) return 12;
    char reply[4];
    ssize_t got = recv(fd, reply, sizeof reply, 0);
    return got > 0 ? 0 : 1;
  });
}

// The error of the real client's connect as `user`, empty when it connected.
std::string connect_error_as(const testing::LocalUser& user, const std::string& socket) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  int code = testing::run_in_child([&]() -> int {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) return 10;
    auto stream = connect_helper(HelperEndpoint{socket, 0});
    std::string text = stream ? "" : stream.error();
    return write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 11;
  });
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return code == 0 ? text : "the child failed with " + std::to_string(code);
}

TEST_F(HelperProcess, ServesOnlyRootAndTheGroupVorlisk) {
  if (geteuid() != 0) GTEST_SKIP() << "making accounts and connecting as another user needs root";
  const std::string user = "vlk-peer-b";
  std::string why;
  std::optional<testing::LocalUser> account = testing::ensure_local_user(user, why);
  ASSERT_TRUE(account) << why;
  ASSERT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
  ASSERT_EQ(testing::set_group_member(user, HELPER_GROUP, false), "");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0) << "the other user must reach the socket";
  std::unique_ptr<Child> server = start_server();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(handshake_as(*account, socket_), 1) << "a user outside the group";
  // The client says why, not that a buffer was not filled.
  EXPECT_EQ(connect_error_as(*account, socket_),
            "the helper service serves root and the members of the group vorlisk only, and the account " + user +
                " is not in it (as root: usermod -aG vorlisk " + user + ")");
  ASSERT_EQ(testing::set_group_member(user, HELPER_GROUP, true), "");
  EXPECT_EQ(connect_error_as(*account, socket_), "") << "a member";
  EXPECT_EQ(handshake_as(*account, socket_), 0) << "the same user once in the group, without a new login";
  ASSERT_EQ(testing::set_group_member(user, HELPER_GROUP, false), "");
  EXPECT_EQ(handshake_as(*account, socket_), 1) << "taken out again";
  EXPECT_TRUE(connect_helper(endpoint()).ok()) << "root";
}

TEST_F(HelperProcess, ServiceRoleOutsideTheServiceManagerPrintsUsage) {
  Child service({exe_, "--service"}, {"PATH=/usr/bin:/bin"}, dir_.file("out.txt"), dir_.file("err.txt"));
  ASSERT_TRUE(service.started());
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(testing::read_file_bytes(dir_.file("err.txt")),
            "--service is for the Windows service manager. To try the server from a console, use --service-console; "
            "to set it up, run --install-service from an elevated prompt.\n");
}

}  // namespace
}  // namespace vorlisk
