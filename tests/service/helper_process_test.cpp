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

#include <thread>

#include "platform/platform.h"
#include "support/drive_map.h"
#include "mft/mft_reader.h"
#include "platform/platform.h"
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
  std::string exe_;
  testing::TempDir dir_;
};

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
  Result<VolumeHandle> volume = open_volume(linux_platform(), 'X');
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
