// Nothing the program renames over, replaces or removes may be anything but the
// kind of file it expects there. /dev/null (and links to it) stand in for every
// other kind: each operation is refused with its reason, and /dev/null is still
// a character device afterwards.
#include "platform/replace_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/durable_file.h"
#include "platform/file_writer.h"
#include "platform/helper_socket.h"
#include "platform/instance_lock.h"
#include "platform/login_start.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link put in the place of /dev/null would not pass for
// the device it leads to. A failed lstat, as when the node is gone, also counts as not intact.
bool dev_null_is_intact() {
  struct stat st {};
  return ::lstat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode);
}

// A bound Unix socket file at `path` (its descriptor closed: a stale socket).
void make_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A fatal assertion returns only from this helper, which has to be void for that; the caller
  // runs on with the failure already recorded.
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and copy() adds no terminator, so the strict comparison keeps one
  // zero byte to end the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // bind() creates the file, and closing the descriptor does not unlink it, so the node outlives
  // its socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Gives each test one item of several kinds at known paths and checks the device on both sides of
// the test body, so damage is reported by the test that did it.
class ReplaceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no operation runs once the
    // device is already damaged.
    ASSERT_TRUE(dev_null_is_intact());
    fs::create_symlink("/dev/null", link_);
    testing::write_file_bytes(regular_, "old");
    fs::create_directory(folder_);
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    make_socket_file(socket_);
  }
  void TearDown() override { EXPECT_TRUE(dev_null_is_intact()) << "/dev/null is no longer a character device"; }

  // Has to stay declared before the paths: members are initialised in declaration order, and each
  // path below calls dir_.file().
  testing::TempDir dir_;
  const std::string link_ = dir_.file("null-link");
  const std::string regular_ = dir_.file("regular");
  const std::string folder_ = dir_.file("folder");
  const std::string fifo_ = dir_.file("fifo");
  const std::string socket_ = dir_.file("sock");
};

TEST_F(ReplaceGuard, AnswersByWhatIsAtThePath) {
  struct Case {
    std::string path;
    ExpectedFile expected;
    std::string error;  // empty: may be replaced
  };
  // A path with nothing at it is free to take, even below a folder that does not exist. A link is
  // judged as itself: link_ is reported as a symbolic link, although its target is a character
  // device.
  const Case cases[] = {
      {dir_.file("missing"), ExpectedFile::regular, ""},
      {dir_.file("missing/below"), ExpectedFile::regular, ""},
      {regular_, ExpectedFile::regular, ""},
      {socket_, ExpectedFile::socket, ""},
      {folder_, ExpectedFile::folder, ""},
      {"/dev/null", ExpectedFile::regular, "refusing to replace /dev/null: it is a character device, not a regular file"},
      {"/dev/null", ExpectedFile::socket, "refusing to replace /dev/null: it is a character device, not a socket"},
      {"/dev/null", ExpectedFile::folder, "refusing to replace /dev/null: it is a character device, not a folder"},
      {link_, ExpectedFile::regular, "refusing to replace " + link_ + ": it is a symbolic link, not a regular file"},
      {link_, ExpectedFile::socket, "refusing to replace " + link_ + ": it is a symbolic link, not a socket"},
      {folder_, ExpectedFile::regular, "refusing to replace " + folder_ + ": it is a folder, not a regular file"},
      {fifo_, ExpectedFile::regular, "refusing to replace " + fifo_ + ": it is a named pipe, not a regular file"},
      {socket_, ExpectedFile::regular, "refusing to replace " + socket_ + ": it is a socket, not a regular file"},
      {regular_, ExpectedFile::socket, "refusing to replace " + regular_ + ": it is a regular file, not a socket"},
  };
  for (const Case& c : cases) {
    Status s = check_replaceable(c.path, c.expected);
    // Success is turned into an empty string, so one comparison serves both the allowed and the
    // refused rows.
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.path;
  }
}

// The first argument names the temporary file and the second the file it replaces. Each in turn
// gets the wrong kind of file while the other is acceptable, so both names have to be checked.
TEST_F(ReplaceGuard, TheReplacingWriteRefusesEitherNameWhenNotARegularFile) {
  for (const std::string& target : {std::string("/dev/null"), link_}) {
    Status as_final = write_file_replacing(dir_.file("new.tmp"), target, "bytes");
    ASSERT_FALSE(as_final.ok()) << target;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The kind named after the colon is left out because it differs between the two targets.
    EXPECT_EQ(as_final.error().rfind("refusing to replace " + target + ": ", 0), 0u) << as_final.error();
    EXPECT_FALSE(fs::exists(dir_.file("new.tmp"))) << "refused before anything was written";

    Status as_temp = write_file_replacing(target, regular_, "bytes");
    ASSERT_FALSE(as_temp.ok()) << target;
    EXPECT_EQ(as_temp.error().rfind("refusing to replace " + target + ": ", 0), 0u) << as_temp.error();
    // Here regular_ was the destination, so its old bytes show that the refusal came before any
    // replacement.
    EXPECT_EQ(testing::read_file_bytes(regular_), "old");
  }
  EXPECT_TRUE(fs::is_symlink(link_));
  // The same call with two acceptable names succeeds, so the refusals above come from the kind of
  // file.
  ASSERT_TRUE(write_file_replacing(dir_.file("new.tmp"), regular_, "new").ok());
  EXPECT_EQ(testing::read_file_bytes(regular_), "new");
}

TEST_F(ReplaceGuard, RenameRefusesToMoveOrReplaceWhatIsNoRegularFile) {
  // Each item is tried as the destination and then as the source, since a rename can destroy the
  // one and carry off the other.
  for (const std::string& other : {std::string("/dev/null"), link_, folder_}) {
    EXPECT_FALSE(rename_file(regular_, other).ok()) << other;
    EXPECT_FALSE(rename_file(other, dir_.file("moved")).ok()) << other;
  }
  EXPECT_EQ(testing::read_file_bytes(regular_), "old");
  EXPECT_FALSE(fs::exists(dir_.file("moved")));
  ASSERT_TRUE(rename_file(regular_, dir_.file("moved")).ok());
}

TEST_F(ReplaceGuard, TheHelperSocketReplacesOnlyAStaleSocket) {
  for (const std::string& taken : {std::string("/dev/null"), link_, regular_}) {
    Result<HelperListener> listener = HelperListener::listen(taken);
    ASSERT_FALSE(listener.ok()) << taken;
    EXPECT_EQ(listener.error().rfind("refusing to replace " + taken + ": ", 0), 0u) << listener.error();
  }
  EXPECT_EQ(testing::read_file_bytes(regular_), "old");
  // bind() fails on a name that exists, even when no process holds the socket any more, so
  // listening here works only if the leftover file is replaced.
  Result<HelperListener> listener = HelperListener::listen(socket_);
  EXPECT_TRUE(listener.ok()) << listener.error();
}

TEST_F(ReplaceGuard, TheInstanceSocketReplacesOnlyAStaleSocket) {
  // /dev/null itself is refused earlier: its folder is no private folder.
  EXPECT_FALSE(claim_single_instance("/dev/null", InstanceMessage{}, [](InstanceMessage) {}, current_user_id()).ok());
  // Both paths lie in the fixture's folder, so the claim gets as far as the file itself and the
  // reason can be compared.
  for (const std::string& taken : {link_, regular_}) {
    Result<InstanceClaim> claim = claim_single_instance(taken, InstanceMessage{}, [](InstanceMessage) {}, current_user_id());
    ASSERT_FALSE(claim.ok()) << taken;
    EXPECT_EQ(claim.error().rfind("refusing to replace " + taken + ": ", 0), 0u) << claim.error();
  }
  EXPECT_EQ(testing::read_file_bytes(regular_), "old");
  Result<InstanceClaim> claim = claim_single_instance(socket_, InstanceMessage{}, [](InstanceMessage) {}, current_user_id());
  ASSERT_TRUE(claim.ok()) << claim.error();
  // Nothing listens on the stale socket, so there is no running instance to hand the message to.
  EXPECT_FALSE(claim->handed_over);
}

TEST_F(ReplaceGuard, TheLoginEntryIsNeitherReplacedNorRemovedWhenNoRegularFile) {
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  // Keeps an unset variable apart from one set to an empty string, which `saved` alone cannot do.
  const bool had = std::getenv("XDG_CONFIG_HOME") != nullptr;
  ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  // create_symlink makes no missing parent folders, so this one has to exist before the link is
  // placed.
  fs::create_directory(dir_.file("autostart"));
  LoginStart entry;
  entry.executable = "/usr/bin/vorlisk";
  const std::string path = *login_start_entry_path(entry);
  fs::create_symlink("/dev/null", path);
  EXPECT_FALSE(set_login_start(entry, true).ok());
  EXPECT_FALSE(set_login_start(entry, false).ok());
  // Turning the entry on would replace the link and turning it off would remove it; a link still
  // here shows that neither happened.
  EXPECT_TRUE(fs::is_symlink(path));
  // The checks above are EXPECT, so a failed one still gets here. A fatal one would return early
  // and leave later tests in this process with a variable that points into this test's folder.
  if (had) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vorlisk
