// The EXT4 and BTRFS reads through the helper for a member of its group, as
// root: the built executable serves in its console role on a socket of the
// test, an ext4 image made by mke2fs -d (a btrfs one by mkfs.btrfs --rootdir)
// is attached to a loop device and mounted in the test's own mount
// namespace, and its folders are given owners, modes and an ACL there. A second account (useradd, in the test's own /etc) asks the
// helper for the mounted location; what comes back must equal a plain walk of
// it run as that account, entry by entry. An account outside the group gets
// nothing.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "index/scan_list.h"
#include "platform/accounts.h"
#include "scan/drive_scan.h"
#include "service/helper_client.h"
#include "support/btrfs_image.h"
#include "support/child_process.h"
#include "support/ext4_image.h"
#include "support/loop_device.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

// One line per entry, sorted by path: the path below the root (names in text
// form, which keeps their bytes), then folder flag, sizes, last write and the
// unreadable mark.
std::string rows_of(const ScanMap& scan) {
  std::map<std::string, std::string> rows;
  for (const auto& [frn, record] : scan) {
    std::string path = record.name;
    Frn up = record.parent_frn;
    for (size_t guard = 0; up != ROOT_FRN && guard <= scan.size(); ++guard) {
      auto it = scan.find(up);
      if (it == scan.end()) {
        path = "<broken>/" + path;
        break;
      }
      path = it->second.name + "/" + path;
      up = it->second.parent_frn;
    }
    std::ostringstream row;
    row << (record.is_dir ? "folder" : "file") << " size " << record.size << " on disk " << record.alloc_size
        << " written " << record.mtime_ms << (record.unreadable ? " unreadable" : "");
    rows[path] = row.str();
  }
  std::string out;
  for (const auto& [path, row] : rows) out += path + "\t" + row + "\n";
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file system the helper reads for a member, and the method it reports.
struct MemberFileSystem {
  const char* type;
  const char* method;
};
void PrintTo(const MemberFileSystem& fs, std::ostream* os) { *os << fs.type; }

class HelperExt4Member : public ::testing::TestWithParam<MemberFileSystem> {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    if (geteuid() != 0) GTEST_SKIP() << "mounting an image and acting as other accounts needs root";
    const bool btrfs = std::string(GetParam().type) == "btrfs";
    if (std::string why = btrfs ? testing::btrfs_tools_missing() : testing::ext4_tools_missing(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (testing::find_tool("losetup").empty() || testing::find_tool("setfacl").empty()) {
      GTEST_SKIP() << "losetup or setfacl is missing";
    }
    // The mount lives and dies with this process's own namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0) << "the accounts must reach the mounted folder";
    const std::string tree = dir_.file("tree");
    testing::write_test_file(tree + "/top.txt", "top");
    testing::write_test_file(tree + "/pub/a.txt", std::string(10, 'a'));
    testing::write_test_file(tree + "/pub/sub/b.bin", std::string(30'000, 'b'));
    testing::write_test_file(tree + "/secret/s.txt", "not for the member");
    testing::write_test_file(tree + "/secret/deep/x", "x");
    testing::write_test_file(tree + "/shared/c.txt", "opened by an ACL");
    testing::write_test_file(tree + "/shared/closed/y", "y");
    testing::write_test_file(tree + "/shared/open/z", "zz");
    testing::write_test_file(tree + "/mine/m", "mine");
    testing::write_test_file(tree + "/pub/linked", std::string(9000, 'k'));
    ASSERT_EQ(::link((tree + "/pub/linked").c_str(), (tree + "/pub/sub/also-linked").c_str()), 0);
    ASSERT_EQ(::link((tree + "/pub/linked").c_str(), (tree + "/secret/linked-too").c_str()), 0);
    ASSERT_EQ(btrfs ? testing::make_btrfs_image(tree, dir_.file("image"), 128)
                    : testing::make_ext4_image(tree, dir_.file("image"), 16, {"-t", "ext4"}),
              "");
    loop_ = testing::attach_loop(dir_.file("image"));
    if (loop_.empty()) GTEST_SKIP() << "no loop device here";
    mnt_ = dir_.file("mnt");
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(::mount(loop_.c_str(), mnt_.c_str(), GetParam().type, 0, nullptr), 0);
    mounted_ = true;
#endif
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    testing::detach_loop(loop_);
  }

  // The account `name`, made when missing, with its groups from the database.
  AccountGroups account(const std::string& name) {
    std::string why;
    std::optional<AccountGroups> groups = testing::local_account(name, why);
    EXPECT_TRUE(groups) << why;
    return groups.value_or(AccountGroups{});
  }

  // Starts the helper on a socket of the test and waits (up to a minute) until
  // it answers a handshake.
  std::unique_ptr<testing::ChildProcess> start_helper() {
    socket_ = dir_.file("run/helper.sock");
    auto child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VORLISK_EXE, "--service-console", "--socket", socket_},
        std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, dir_.file("helper-out.txt"),
        dir_.file("helper-err.txt"));
    EXPECT_TRUE(child->started());
    EXPECT_TRUE(testing::wait_until([&] { return connect_helper(HelperEndpoint{socket_, 0}).ok(); }))
        << read_all(dir_.file("helper-err.txt"));
    return child;
  }

  // Runs `body` as `who` in a child; its exit code.
  static int as_account(const AccountGroups& who, const std::function<int()>& body) {
    return testing::run_in_child(
        [&]() -> int {
          if (!testing::become(who)) return 10;
          return body();
        },
        std::chrono::minutes(3));
  }

  testing::TempDir dir_;
  std::string loop_;
  std::string mnt_;
  bool mounted_ = false;
  std::string socket_;
};

TEST_P(HelperExt4Member, AMemberGetsWhatItsOwnWalkFinds) {
  const AccountGroups member = account("vlk-ext4-member");
  const AccountGroups stranger = account("vlk-ext4-stranger");
  const AccountGroups outsider = account("vlk-ext4-outsider");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
  ASSERT_EQ(testing::set_group_member("vlk-ext4-member", HELPER_GROUP, true), "");
  const AccountGroups member_now = account("vlk-ext4-member");

  // Another user's folders: one closed (0700), one opened to the member by an
  // ACL holding a closed and an open folder; the member's own folder.
  for (const char* folder : {"secret", "secret/deep", "shared", "shared/closed", "shared/open"}) {
    ASSERT_EQ(::chown((mnt_ + "/" + folder).c_str(), stranger.uid, stranger.gid), 0) << folder;
  }
  ASSERT_EQ(::chmod((mnt_ + "/secret").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((mnt_ + "/shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((mnt_ + "/shared/closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((mnt_ + "/shared/open").c_str(), 0755), 0);
  ASSERT_EQ(testing::run_tool("setfacl", {"-m", "u:vlk-ext4-member:rx", mnt_ + "/shared"}), "");
  ASSERT_EQ(::chown((mnt_ + "/mine").c_str(), member.uid, member.gid), 0);
  ASSERT_EQ(::chmod((mnt_ + "/mine").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(mnt_.c_str(), 0755), 0);
  testing::write_test_file(mnt_ + "/pub/late.txt", std::string(5000, 'l'));  // written just before

  std::unique_ptr<testing::ChildProcess> helper = start_helper();
  ASSERT_FALSE(HasFailure());
  const std::string out = dir_.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);

  // The helper's answer to the member, and the member's own walk.
  const int code = as_account(member_now, [&]() -> int {
    Result<std::unique_ptr<ByteStream>> stream = connect_helper(HelperEndpoint{socket_, 0});
    if (!stream) {
      std::ofstream(out + "/error") << stream.error();
      return 11;
    }
    ScanProgress progress;
    Result<HelperScan> scan = run_helper_folder_scan(**stream, mnt_, progress);
    if (!scan) {
      std::ofstream(out + "/error") << scan.error();
      return 12;
    }
    std::ofstream(out + "/helper") << scan->method << "\n" << rows_of(scan->entries);
    ScanProgress walk_progress;
    testing::TestPlatform platform;
    Result<ScanList> walked = walk_tree(mnt_, walk_progress, platform);
    if (!walked) return 13;
    std::ofstream(out + "/walk") << GetParam().method << "\n" << rows_of(to_scan_map(std::move(*walked)));
    // The folder scan chooses the helper's read for this account.
    ::setenv(HELPER_SOCKET_ENV, socket_.c_str(), 1);
    auto through = std::make_shared<testing::TestPlatform>();
    through->ext4_reads = true;
    through->btrfs_reads = true;
    ScanProgress scan_progress;
    Result<VolumeIndex> index = scan_folder_index(mnt_, scan_progress, scan_environment(through));
    std::ofstream(out + "/method") << (index ? index->method : index.error());
    // The same index as the account's walk: a hard-linked file counts once.
    ::setenv(HELPER_SOCKET_ENV, (out + "/no-helper.sock").c_str(), 1);
    ScanProgress walk_index_progress;
    Result<VolumeIndex> walk_index = scan_folder_index(mnt_, walk_index_progress, scan_environment(through));
    if (!index || !walk_index) return 14;
    auto totals = [](const VolumeIndex& i) {
      // The location's total holds its own folder's blocks, through the helper too.
      return std::to_string(i.files) + " files, " + std::to_string(i.dirs) + " folders, " +
             std::to_string(i.total_bytes) + " bytes, " + std::to_string(i.folder_bytes(ROOT_FRN)) + " in all";
    };
    std::ofstream(out + "/totals") << totals(*index) << "\n" << walk_index->method << " " << totals(*walk_index);
    return 0;
  });
  ASSERT_EQ(code, 0) << read_all(out + "/error");
  const std::string from_helper = read_all(out + "/helper");
  EXPECT_EQ(from_helper, read_all(out + "/walk"));
  EXPECT_EQ(read_all(out + "/method"), GetParam().method);
  const std::string totals = read_all(out + "/totals");
  const size_t cut = totals.find('\n');
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ("WALK " + totals.substr(0, cut), totals.substr(cut + 1));
  // What the table stands for, in case the walk itself went wrong.
  EXPECT_NE(from_helper.find("shared/c.txt\t"), std::string::npos);
  EXPECT_NE(from_helper.find("shared/open/z\t"), std::string::npos);
  EXPECT_NE(from_helper.find("mine/m\t"), std::string::npos);
  EXPECT_NE(from_helper.find("pub/late.txt\tfile size 5000"), std::string::npos);
  EXPECT_NE(from_helper.find("secret\tfolder"), std::string::npos);
  EXPECT_NE(from_helper.find("unreadable"), std::string::npos);
  EXPECT_EQ(from_helper.find("secret/"), std::string::npos);
  EXPECT_EQ(from_helper.find("shared/closed/"), std::string::npos);

  // Outside the group: the connection is closed without an answer.
  const int refused = as_account(outsider, [&]() -> int {
    Result<std::unique_ptr<ByteStream>> stream = connect_helper_socket(HelperEndpoint{socket_, 0});
    if (!stream) return 11;
    if (!write_request_frame(**stream, ScanFolderRequest{mnt_})) return 0;
    return read_reply_frame(**stream) ? 1 : 0;
  });
  EXPECT_EQ(refused, 0) << "a request of an account outside the group";
  ASSERT_EQ(testing::set_group_member("vlk-ext4-member", HELPER_GROUP, false), "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HelperExt4Member,
                         ::testing::Values(MemberFileSystem{"ext4", "EXT4"}, MemberFileSystem{"btrfs", "BTRFS"}),
                         [](const ::testing::TestParamInfo<MemberFileSystem>& info) {
                           return std::string(info.param.type);
                         });

}  // namespace
}  // namespace vorlisk
