// Live changes of a folder location through the helper, as root: the built
// executable serves in its console role on a socket of the test, a tmpfs (or
// an ext4 image on a loop device) is mounted in the test's own mount
// namespace, and its folders are given owners, modes and an ACL there. A second account (useradd, in the test's
// own /etc) follows the location through the helper while root changes it;
// when the changes settle, the account's index equals the account's own fresh
// scan, entry by entry: a folder of another user with mode 0700 never shows
// what it holds, one opened to the account by an ACL does. An account outside
// the helper's group is refused, and locations on one file system share one
// mark.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <iterator>

#include "platform/accounts.h"
#include "platform/change_feed.h"
#include "service/helper_client.h"
#include "service/server/feed_hub.h"
#include "service/server/helper_server.h"
#include "support/child_process.h"
#include "support/live_feed.h"
#include "support/recording_sink.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::FeedRoute;
using testing::LiveFeed;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The system's feed access whose feeds never report a change: whatever the
// location's index learns after its reading, only the check can have found.
struct DeafFeeds final : ChangeFeedAccess {
  struct Deaf final : ChangeFeed {
    Result<size_t> read(std::span<uint8_t>, std::chrono::milliseconds wait) override {
      std::this_thread::sleep_for(wait);  // as a feed with nothing to read waits
      return size_t{0};
    }
    bool reports_target() const override { return true; }
  };
  Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view) const override {
    return std::unique_ptr<ChangeFeed>(std::make_unique<Deaf>());
  }
  std::optional<std::string> handle_of(std::string_view path) const override {
    return system_change_feed().handle_of(path);
  }
  std::optional<std::string> folder_path(std::string_view root, std::string_view handle) const override {
    return system_change_feed().folder_path(root, handle);
  }
  std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) const override {
    return system_change_feed().stat_entry(folder, name);
  }
  std::optional<uint64_t> file_number(std::string_view root, std::string_view handle) const override {
    return system_change_feed().file_number(root, handle);
  }
  std::optional<uint64_t> file_system_of(std::string_view path) const override {
    return system_change_feed().file_system_of(path);
  }
};

class HelperFolderFeed : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    if (geteuid() != 0) GTEST_SKIP() << "the change feed, mounts and acting as other accounts need root";
    if (testing::find_tool("setfacl").empty()) GTEST_SKIP() << "setfacl is missing";
    // The mount lives and dies with this process's own namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0) << "the accounts must reach the mounted folder";
    mnt_ = dir_.file("mnt");
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    const std::string why = testing::mount_scratch(scratch_kind(), mnt_, dir_.path());
    if (!why.empty() && scratch_kind() != std::string(testing::SCRATCH_TMPFS)) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    mounted_ = true;
    loc_ = mnt_ + "/loc";
    out_ = dir_.file("out");
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
#endif
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // The file system the location lies on.
  virtual const char* scratch_kind() const { return testing::SCRATCH_TMPFS; }

  AccountGroups account(const std::string& name) {
    std::string why;
    std::optional<AccountGroups> groups = testing::local_account(name, why);
    EXPECT_TRUE(groups) << why;
    return groups.value_or(AccountGroups{});
  }

  // The tree: a public folder, another user's closed folder, and another
  // user's folder opened to `member` by an ACL.
  void make_tree(const AccountGroups& stranger, const std::string& member) {
    for (const char* folder : {"pub/sub", "secret/deep", "shared/inner"}) fs::create_directories(loc_ + "/" + folder);
    std::ofstream(loc_ + "/top.txt") << "top";
    std::ofstream(loc_ + "/pub/a.txt") << std::string(10, 'a');
    std::ofstream(loc_ + "/pub/sub/b.bin") << std::string(30'000, 'b');
    std::ofstream(loc_ + "/secret/s.txt") << "not for the member";
    std::ofstream(loc_ + "/shared/c.txt") << "opened by an ACL";
    for (const char* folder : {"secret", "secret/deep", "shared", "shared/inner"}) {
      ASSERT_EQ(::chown((loc_ + "/" + folder).c_str(), stranger.uid, stranger.gid), 0) << folder;
    }
    ASSERT_EQ(::chmod((loc_ + "/secret").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((loc_ + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(testing::run_tool("setfacl", {"-m", "u:" + member + ":rx", loc_ + "/shared"}), "");
  }

  // A member of the helper's group, the tree, and the helper started.
  AccountGroups member_with_tree() {
    const AccountGroups stranger = account("vlk-feed-stranger");
    account("vlk-feed-member");
    EXPECT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
    EXPECT_EQ(testing::set_group_member("vlk-feed-member", HELPER_GROUP, true), "");
    const AccountGroups member = account("vlk-feed-member");
    if (HasFailure()) return member;
    make_tree(stranger, "vlk-feed-member");
    if (!HasFailure()) start_helper();
    return member;
  }
  void start_helper() {
    socket_ = dir_.file("run/helper.sock");
    helper_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VORLISK_EXE, "--service-console", "--socket", socket_},
        std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, dir_.file("helper-out.txt"),
        dir_.file("helper-err.txt"));
    ASSERT_TRUE(helper_->started());
    ASSERT_TRUE(testing::wait_until([&] { return connect_helper(HelperEndpoint{socket_, 0}).ok(); }))
        << read_all(dir_.file("helper-err.txt"));
  }

  // Forks a child that runs `body` as `who` while this process goes on; its pid.
  pid_t spawn_as(const AccountGroups& who, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!testing::become(who)) ::_exit(10);
      ::setenv(HELPER_SOCKET_ENV, socket_.c_str(), 1);
      ::_exit(body());
    }
    return pid;
  }
  // The child's exit code (waited for up to six minutes; killed after that).
  static int reap(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    testing::wait_until([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, std::chrono::minutes(6));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return testing::CHILD_TIMED_OUT;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : testing::CHILD_KILLED;
  }
  // Waits until `file` exists or `pid` has ended.
  bool wait_for_file(const std::string& file, pid_t pid) {
    const auto ended = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    };
    testing::wait_until([&] { return exists(file) || ended(); }, std::chrono::minutes(2));
    return exists(file);
  }

  testing::TempDir dir_;
  std::string mnt_, loc_, out_, socket_;
  bool mounted_ = false;
  std::unique_ptr<testing::ChildProcess> helper_;
};

// The same on each file system the location may lie on.
class HelperFolderFeedOn : public HelperFolderFeed, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* scratch_kind() const override { return GetParam(); }
};

TEST_P(HelperFolderFeedOn, AMembersLocationStaysEqualToItsOwnFreshScan) {
  const AccountGroups member = member_with_tree();
  ASSERT_FALSE(HasFailure());

  const std::string root = loc_, out = out_;
  const pid_t child = spawn_as(member, [root, out]() -> int {
    // Why the run failed, for the test to print (a forked body has no other way out).
    const auto failed = [&](int code, const std::string& why) {
      std::ofstream(out + "/why") << why;
      return code;
    };
    auto platform = std::make_shared<testing::TestPlatform>();
    Result<VolumeIndex> scanned = testing::scan_location(root, platform);
    if (!scanned) return failed(11, "the first scan failed: " + scanned.error());
    LiveFeed following(FeedRoute::HELPER, root, std::move(*scanned), platform);
    const std::string mode = following.started();
    std::ofstream(out + "/started.tmp") << mode;
    ::rename((out + "/started.tmp").c_str(), (out + "/started").c_str());
    if (mode != "feed") return failed(12, "the feed did not start: " + mode + " " + following.reason());
    // Waits for the marker in turns, until four minutes after the test has
    // written it (within the test's wait for this child), so that a run that
    // never settles still shows what its index holds.
    bool settled = false;
    std::optional<std::chrono::steady_clock::time_point> marked;
    for (;;) {
      const auto turn = std::chrono::steady_clock::now();
      settled = following.settle("zz-marker", std::chrono::seconds(20));
      const auto now = std::chrono::steady_clock::now();
      if (settled || now - turn < std::chrono::seconds(20)) break;  // settled, or the feed ended
      if (!marked && exists(out + "/marked")) marked = now;
      if (marked && now - *marked > std::chrono::minutes(4)) break;
    }
    // The index is compared with a fresh scan however the feed ended.
    std::ofstream(out + "/live") << following.rows();
    std::ofstream(out + "/live-total") << following.root_total();
    Result<VolumeIndex> fresh = testing::scan_location(root, platform);
    if (!fresh) return failed(14, "the fresh scan failed: " + fresh.error());
    std::ofstream(out + "/fresh") << testing::location_rows(*fresh);
    std::ofstream(out + "/fresh-total") << fresh->folder_bytes(ROOT_FRN);
    if (!settled) return failed(13, "the feed ended, or 4 minutes passed, before the marker was applied: " + following.reason());
    return 0;
  });
  ASSERT_GT(child, 0);
  std::string seeds;
  for (const testing::RandomRun& run : testing::random_change_runs()) {
    seeds += (seeds.empty() ? "" : ", ") + std::to_string(run.seed);
  }
  // Every failure names the runs, why the member's side ended and what differs.
  const auto what_failed = [&] {
    return "seeds " + seeds + " (one again: VORLISK_FEED_SEED=N); " + read_all(out_ + "/why") + "; helper: " +
           read_all(dir_.file("helper-err.txt"));
  };
  ASSERT_TRUE(wait_for_file(out_ + "/started", child))
      << "the member's feed did not start: " << reap(child) << "; " << what_failed();
  ASSERT_EQ(read_all(out_ + "/started"), "feed") << what_failed();

  // Root moves a public folder into the one opened by the ACL, changes the
  // public part at random, and both other users' folders.
  fs::rename(loc_ + "/pub/sub", loc_ + "/shared/moved-in");
  // Each run of random changes goes on from the tree the one before left.
  for (const testing::RandomRun& run : testing::random_change_runs()) {
    testing::random_changes(loc_ + "/pub", run.changes, run.seed);
  }
  std::ofstream(loc_ + "/secret/late-secret.txt") << "still not for the member";
  fs::create_directories(loc_ + "/secret/deep/new");
  std::ofstream(loc_ + "/secret/deep/new/x") << "x";
  std::ofstream(loc_ + "/shared/late-shared.txt") << "opened";
  fs::create_directories(loc_ + "/shared/inner/more");
  std::ofstream(loc_ + "/shared/inner/more/y") << std::string(777, 'y');
  // Enough names at the top that the location's own folder takes more blocks on ext4.
  for (int i = 0; i < 400; ++i) std::ofstream(loc_ + "/an-entry-with-a-name-long-enough-" + std::to_string(i)) << "z";
  std::ofstream(loc_ + "/zz-marker") << "m";
  std::ofstream(out_ + "/marked") << "m";

  const int ended = reap(child);
  const std::string live = read_all(out_ + "/live");
  const bool differ = exists(out_ + "/fresh") && testing::print_row_differences(live, read_all(out_ + "/fresh"));
  ASSERT_EQ(ended, 0) << what_failed();
  EXPECT_FALSE(differ) << "the member's index differs from its own fresh scan (printed above); " << what_failed();
  EXPECT_EQ(read_all(out_ + "/live-total"), read_all(out_ + "/fresh-total")) << "the location's total";
  // What the table stands for, in case the member's own scan went wrong.
  EXPECT_NE(live.find("shared/late-shared.txt\tfile size 6"), std::string::npos) << live;
  EXPECT_NE(live.find("shared/inner/more/y\tfile size 777"), std::string::npos);
  EXPECT_NE(live.find("shared/moved-in/b.bin\tfile size 30000"), std::string::npos);
  EXPECT_NE(live.find("secret\tfolder"), std::string::npos);
  EXPECT_EQ(live.find("secret/"), std::string::npos);
  ASSERT_EQ(testing::set_group_member("vlk-feed-member", HELPER_GROUP, false), "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HelperFolderFeedOn, ::testing::Values(testing::SCRATCH_TMPFS, testing::SCRATCH_EXT4),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A member's location whose feed reports nothing, so that its index drifts
// from the disk with every change: the helper's check, which lists only what
// the member may list, finds and repairs each change, logs how many entries
// it repaired, and never brings in what the member could not list.
TEST_F(HelperFolderFeed, TheCheckRepairsAMembersLocationThatTheFeedMissed) {
  const AccountGroups stranger = account("vlk-feed-stranger");
  account("vlk-feed-member");
  ASSERT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
  ASSERT_EQ(testing::set_group_member("vlk-feed-member", HELPER_GROUP, true), "");
  const AccountGroups member = account("vlk-feed-member");
  make_tree(stranger, "vlk-feed-member");
  ASSERT_FALSE(HasFailure());
  socket_ = dir_.file("run/helper.sock");

  // The member's side, forked before the server's threads start.
  const std::string root = loc_, out = out_, socket = socket_;
  const pid_t child = spawn_as(member, [root, out, socket]() -> int {
    const auto failed = [&](int code, const std::string& why) {
      std::ofstream(out + "/why") << why;
      return code;
    };
    if (!testing::wait_until([&] { return connect_helper(HelperEndpoint{socket, 0}).ok(); })) {
      return failed(10, "the helper never answered");
    }
    auto platform = std::make_shared<testing::TestPlatform>();
    Result<VolumeIndex> scanned = testing::scan_location(root, platform);
    if (!scanned) return failed(11, "the first scan failed: " + scanned.error());
    LiveFeed following(FeedRoute::HELPER, root, std::move(*scanned), platform);
    const std::string mode = following.started();
    std::ofstream(out + "/started") << mode;
    if (mode != "feed") return failed(12, "the feed did not start: " + mode + " " + following.reason());
    // The marker comes in by the check alone; then each quiet report after a
    // turn, until the index equals a fresh scan.
    if (!following.settle("zz-marker", std::chrono::minutes(2))) return failed(13, "the check never found the marker");
    std::string fresh;
    for (int quiet = 0; quiet < 100; ++quiet) {
      Result<VolumeIndex> again = testing::scan_location(root, platform);
      if (!again) return failed(14, "the fresh scan failed: " + again.error());
      fresh = testing::location_rows(*again);
      if (following.rows() == fresh || !following.settle("zz-marker", std::chrono::seconds(5))) break;
    }
    std::ofstream(out + "/live") << following.rows();
    std::ofstream(out + "/fresh") << fresh;
    return 0;
  });
  ASSERT_GT(child, 0);

  static const DeafFeeds deaf;
  auto lines = std::make_shared<testing::RecordingLineSink>();
  auto server_platform = std::make_shared<testing::TestPlatform>();
  server_platform->sink = lines;
  HelperServerOptions options;
  options.socket_path = socket_;
  options.serve.platform = server_platform;
  options.serve.feeds = std::make_shared<FeedHub>(deaf);
  options.serve.check_every = std::chrono::milliseconds(20);
  options.serve.check_share = 1.0;
  Result<std::unique_ptr<HelperServer>> server = HelperServer::open(options);
  ASSERT_TRUE(server.ok()) << server.error();
  std::thread serving([&] { (*server)->serve(); });
  const bool started = wait_for_file(out_ + "/started", child);
  if (started && read_all(out_ + "/started") == "feed") {
    // Changes no event reports: a write that keeps the folder's time, a name
    // made and one removed, a folder moved in from the closed part, new names
    // there and in the part opened by the ACL.
    std::ofstream(loc_ + "/pub/a.txt") << std::string(4321, 'w');
    std::ofstream(loc_ + "/pub/sub/new.txt") << "new";
    fs::remove(loc_ + "/pub/sub/b.bin");
    fs::create_directories(loc_ + "/secret/deep/inside");
    std::ofstream(loc_ + "/secret/deep/inside/f") << "f";
    fs::rename(loc_ + "/secret/deep", loc_ + "/pub/came-in");
    std::ofstream(loc_ + "/secret/late.txt") << "never for the member";
    std::ofstream(loc_ + "/shared/late.txt") << "opened";
    std::ofstream(loc_ + "/zz-marker") << "m";
  }
  const int ended = reap(child);
  (*server)->close();
  serving.join();
  const std::string server_lines = lines->take();
  ASSERT_TRUE(started) << "the member's feed did not start: " << read_all(out_ + "/why");
  ASSERT_EQ(ended, 0) << read_all(out_ + "/why");
  const std::string live = read_all(out_ + "/live");
  EXPECT_FALSE(testing::print_row_differences(live, read_all(out_ + "/fresh")))
      << "the check left the member's index unlike its fresh scan (printed above)";
  EXPECT_NE(live.find("pub/came-in/inside/f\tfile size 1"), std::string::npos) << live;
  EXPECT_NE(live.find("pub/a.txt\tfile size 4321"), std::string::npos);
  EXPECT_NE(live.find("shared/late.txt\tfile size 6"), std::string::npos);
  EXPECT_EQ(live.find("secret/"), std::string::npos);
  EXPECT_NE(server_lines.find("check of the location: "), std::string::npos) << server_lines;
  ASSERT_EQ(testing::set_group_member("vlk-feed-member", HELPER_GROUP, false), "");
}

TEST_F(HelperFolderFeed, AnAccountOutsideTheGroupIsRefused) {
  const AccountGroups stranger = account("vlk-feed-stranger");
  const AccountGroups outsider = account("vlk-feed-outsider");
  ASSERT_FALSE(HasFailure());
  make_tree(stranger, "vlk-feed-outsider");
  start_helper();
  ASSERT_FALSE(HasFailure());
  const std::string root = loc_, out = out_;
  const pid_t child = spawn_as(outsider, [root, out]() -> int {
    auto platform = std::make_shared<testing::TestPlatform>();
    Result<VolumeIndex> scanned = testing::scan_location(root, platform);
    if (!scanned) return 11;
    LiveFeed following(FeedRoute::HELPER, root, std::move(*scanned), platform);
    std::ofstream(out + "/outcome") << following.started();
    return 0;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(reap(child), 0);
  const std::string outcome = read_all(out_ + "/outcome");
  EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(std::string("members of the group ") + HELPER_GROUP), std::string::npos) << outcome;
}

// The fanotify groups and inotify watches of process `pid`.
std::pair<int, int> feeds_and_watches(pid_t pid) {
  int feeds = 0, watches = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(e.path());
    bool feed = false;
    for (std::string line; std::getline(in, line);) {
      feed = feed || line.rfind("fanotify flags:", 0) == 0;
      watches += line.rfind("inotify wd:", 0) == 0;
    }
    feeds += feed;
  }
  return {feeds, watches};
}

// How many threads of process `pid` run at the background priority (nice 19).
int background_threads(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    // After the name: state, then fields 4 to 19 of proc(5); nice is field 19.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) count += field == "19";
    }
  }
  return count;
}

// One mark serves both locations; its reading and their translations keep
// the helper's own priority (a burst is followed as it happens).
TEST_F(HelperFolderFeed, LocationsOnOneFileSystemShareOneMark) {
  const AccountGroups member = member_with_tree();
  ASSERT_FALSE(HasFailure());
  const std::string root = loc_, out = out_;
  const pid_t child = spawn_as(member, [root, out]() -> int {
    auto platform = std::make_shared<testing::TestPlatform>();
    Result<VolumeIndex> pub = testing::scan_location(root + "/pub", platform);
    Result<VolumeIndex> shared = testing::scan_location(root + "/shared", platform);
    if (!pub || !shared) return 11;
    LiveFeed one(FeedRoute::HELPER, root + "/pub", std::move(*pub), platform);
    LiveFeed two(FeedRoute::HELPER, root + "/shared", std::move(*shared), platform);
    if (one.started() != "feed" || two.started() != "feed") return 12;
    std::ofstream(out + "/started") << "feed";
    // Both still follow their locations while root counts the helper's marks.
    testing::wait_until([&] { return exists(out + "/counted"); }, std::chrono::minutes(2));
    return 0;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_for_file(out_ + "/started", child)) << reap(child) << read_all(dir_.file("helper-err.txt"));
  const auto [feeds, watches] = feeds_and_watches(helper_->pid());
  const int in_background = background_threads(helper_->pid());
  std::ofstream(out_ + "/counted") << "1";
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(feeds, 1) << "one file-system mark for two locations on it";
  EXPECT_EQ(watches, 0);
  EXPECT_EQ(in_background, 0) << "the feed's reading and the locations' translations keep the helper's priority";
  ASSERT_EQ(testing::set_group_member("vlk-feed-member", HELPER_GROUP, false), "");
}

}  // namespace
}  // namespace vorlisk
