// The feed through the helper when the helper restarts, overflows or goes
// away, as root: a tmpfs is mounted in the test's own mount namespace, and a
// member of the helper's group (useradd, in the test's own /etc) runs the
// application in a child of the test. A location restored from its cache
// follows the helper's feed once the helper's reading has brought it current;
// an overflow of the helper's feed reads every location on that file system
// again; a helper killed leaves the location to the folder checks, and a
// helper started again takes it back. Each time the member's index ends equal
// to the member's own fresh walk, entry by entry.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/folder_live.h"
#include "app/monitor_control.h"
#include "app/registry.h"
#include "app/restore.h"
#include "monitor/commands/monitor_body.h"
#include "scan/commands/scan_commands.h"
#include "service/helper_client.h"
#include "service/server/feed_hub.h"
#include "service/server/helper_server.h"
#include "support/child_process.h"
#include "support/index_compare.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto BOUND = 2min;  // for a loaded machine; each wait ends as soon as its event comes
constexpr const char* MEMBER = "vlk-recover-member";

// The member's exit codes.
enum Outcome : int {
  OK = 0,
  NO_ACCOUNT = 10,
  NO_HELPER = 11,
  SCAN_FAILED = 12,
  NOT_FEED = 13,
  NOT_CURRENT = 14,
  NO_INDEX_CURRENT = 15,
  NOT_CHECKS = 16,
  NO_OVERFLOW = 17,
  NO_SIGNAL = 18,
  NOT_TOLD = 19,
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
void write_file(const std::string& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'r'); }
void signal_file(const std::string& path) { std::ofstream(path) << "1"; }
bool wait_file(const std::string& path) { return testing::wait_until([&] { return exists(path); }, BOUND); }

// The member's application: not elevated, following the helper's feed where
// it can and the folder checks otherwise, its cache in `data`.
struct MemberApp {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<testing::LineList> lines = std::make_shared<testing::LineList>();
  AppHandle app;

  MemberApp(const std::string& data, bool live) : app(make(data, live)) {}
  ~MemberApp() {
    stop_all_monitors(app.state());
    app.wait_background_threads();
  }

  AppHandle make(const std::string& data, bool live) {
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->elevated = false;
    platform->data_dir = data;
    platform->sink = lines;
    AppOptions options;
    options.platform = platform;
    options.sink = sink;
    options.folder_checks = live;
    options.folder_feed = live;
    options.monitor_body = make_volume_monitor_body();
    return AppHandle::create(std::move(options));
  }

  // The card of the location at `root`.
  LiveMode mode(const std::string& root) {
    for (const ScanStats& s : list_scan_stats(app.state())) {
      if (s.root == root) return s.live_mode;
    }
    return LiveMode::off;
  }
  bool wait_mode(const std::string& root, LiveMode wanted) {
    return testing::wait_until([&] { return mode(root) == wanted; }, BOUND);
  }
  std::vector<std::string> differences(const std::string& root, const VolumeIndex& fresh) {
    auto volumes = app.state().volumes.lock();
    for (const auto& [vol, index] : *volumes) {
      if (index.root == root) return testing::index_differences(index, fresh);
    }
    return {"no location " + root};
  }
  // Waits, by the "index-update" events, until the location equals a fresh
  // walk made now; false (with what differs on standard error) at the bound.
  bool wait_equal(const std::string& root) {
    size_t seen = sink->named("index-update").size();
    const VolumeIndex fresh = testing::fresh_walk_index(root);
    std::vector<std::string> left = differences(root, fresh);
    const auto until = std::chrono::steady_clock::now() + BOUND;
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      seen = sink->wait_for_more("index-update", seen, 1s);
      left = differences(root, fresh);
    }
    for (const std::string& d : left) std::fprintf(stderr, "%s: %s\n", root.c_str(), d.c_str());
    return left.empty();
  }
  size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines->lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

class HelperFeedRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "the change feed, mounts and acting as another account need root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    std::string why;
    ASSERT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
    ASSERT_TRUE(testing::local_account(MEMBER, why)) << why;
    ASSERT_EQ(testing::set_group_member(MEMBER, HELPER_GROUP, true), "");
    std::optional<AccountGroups> member = testing::local_account(MEMBER, why);
    ASSERT_TRUE(member) << why;
    member_ = *member;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0) << "the member must reach the mounted folder";
    mnt_ = dir_.file("mnt");
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256m,mode=0755"), 0);
    mounted_ = true;
    loc_ = mnt_ + "/loc";
    out_ = dir_.file("out");
    data_ = dir_.file("data");
    for (const std::string& d : {loc_, out_, data_}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(::chown(d.c_str(), member_.uid, member_.gid), 0);
    }
    socket_ = dir_.file("run/helper.sock");
#endif
  }
  void TearDown() override {
    helper_.reset();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

#ifdef VORLISK_EXE
  // The helper as the service runs it, in its console role.
  void start_helper() {
    helper_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VORLISK_EXE, "--service-console", "--socket", socket_},
        std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, dir_.file("helper-out.txt"),
        dir_.file("helper-err.txt"));
    ASSERT_TRUE(helper_->started());
    ASSERT_TRUE(testing::wait_until([&] { return connect_helper(HelperEndpoint{socket_, 0}).ok(); }, BOUND));
  }
#endif

  // Forks a child that runs `body` as the member (its folders made by it) while this process goes on.
  pid_t spawn_member(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!testing::become(member_)) ::_exit(NO_ACCOUNT);
      ::setenv(HELPER_SOCKET_ENV, socket_.c_str(), 1);
      ::_exit(body());
    }
    return pid;
  }
  // Waits until the member wrote `name` in the shared folder (false: it ended first).
  bool wait_member(const std::string& name, pid_t pid) {
    testing::wait_until([&] { return exists(out_ + "/" + name) || testing::child_ended(pid); }, 2 * BOUND);
    return exists(out_ + "/" + name);
  }

  testing::TempDir dir_;
  AccountGroups member_;
  std::string mnt_, loc_, out_, data_, socket_;
  bool mounted_ = false;
  std::unique_ptr<testing::ChildProcess> helper_;
};

// The member's tree below `root`.
void make_tree(const std::string& root) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/c");
  write_file(root + "/a/one.txt", 10);
  write_file(root + "/a/b/two.txt", 20);
  write_file(root + "/c/three.txt", 30);
}

TEST_F(HelperFeedRecovery, ARestoredLocationFollowsTheHelperAfterItsReadingBringsItCurrent) {
#ifdef VORLISK_EXE
  start_helper();
  ASSERT_FALSE(HasFailure());
  const std::string root = loc_, data = data_;
  const pid_t child = spawn_member([root, data]() -> int {
    make_tree(root);
    {
      MemberApp first(data, /*live=*/false);
      if (!scan_path(first.app, root).ok()) return SCAN_FAILED;
    }  // its cache is saved
    // While the application is stopped: names, contents and a folder.
    write_file(root + "/a/while-stopped.txt", 300);
    fs::remove(root + "/a/one.txt");
    write_file(root + "/c/three.txt", 3000);
    fs::rename(root + "/a/b", root + "/c/b-moved");

    MemberApp second(data, /*live=*/true);
    restore_cached_indexes(second.app);
    // Right after the restore, while the helper reads the location: in its
    // reading or held in its feed until the reading is in place.
    write_file(root + "/c/b-moved/during.txt", 40);
    fs::create_directories(root + "/d/e");
    if (!second.sink->wait_for("index-current", BOUND)) return NO_INDEX_CURRENT;
    // It counts what changed while stopped: a file made, one gone, one grown,
    // a folder with a file moved, and the times of the folders that held them.
    const std::string current = second.sink->named("index-current")[0].payload;
    const size_t at = current.find("\"changes\":");
    if (at == std::string::npos || std::stoull(current.substr(at + 10)) < 7) {
      std::fprintf(stderr, "index-current: %s\n", current.c_str());
      return NO_INDEX_CURRENT;
    }
    if (!second.wait_mode(root, LiveMode::feed)) return NOT_FEED;
    if (!second.wait_equal(root)) return NOT_CURRENT;
    // After it: the helper's feed.
    write_file(root + "/d/e/after.txt", 50);
    fs::rename(root + "/c", root + "/d/c-moved");
    fs::remove(root + "/a/while-stopped.txt");
    if (!second.wait_equal(root)) return NOT_CURRENT;
    return second.mode(root) == LiveMode::feed ? OK : NOT_FEED;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(testing::wait_child(child, 2 * BOUND), OK) << "helper: " << read_all(dir_.file("helper-err.txt"));
#endif
}

TEST_F(HelperFeedRecovery, AKilledHelperLeavesTheLocationToTheFolderChecksUntilItIsBack) {
#ifdef VORLISK_EXE
  start_helper();
  ASSERT_FALSE(HasFailure());
  const std::string root = loc_, data = data_, out = out_;
  const pid_t child = spawn_member([root, data, out]() -> int {
    RevalidatePacing quick;
    quick.min_round = 200ms;
    quick.processor_share = 0.5;
    set_revalidate_pacing(quick);
    make_tree(root);
    MemberApp member(data, /*live=*/true);
    if (!scan_path(member.app, root).ok()) return SCAN_FAILED;
    if (!member.wait_mode(root, LiveMode::feed)) return NOT_FEED;
    size_t updates = member.sink->named("index-update").size();
    signal_file(out + "/following");
    if (!wait_file(out + "/killed")) return NO_SIGNAL;
    // The pages read the card again at each "index-update": one comes when the
    // folder checks take over, though nothing changed.
    if (member.sink->wait_for_more("index-update", updates, BOUND) == updates) return NOT_TOLD;
    if (member.mode(root) != LiveMode::revalidate) return NOT_CHECKS;
    write_file(root + "/a/while-gone.txt", 60);
    fs::rename(root + "/a/b", root + "/c/b-moved");
    fs::remove(root + "/c/three.txt");
    if (!member.wait_equal(root)) return NOT_CURRENT;
    if (member.lines_with("folder checks instead") != 1) return NOT_CHECKS;
    signal_file(out + "/checked");
    if (!wait_file(out + "/restarted")) return NO_SIGNAL;
    if (!member.wait_mode(root, LiveMode::feed)) return NOT_FEED;
    write_file(root + "/c/b-moved/back.txt", 70);
    fs::remove(root + "/a/one.txt");
    if (!member.wait_equal(root)) return NOT_CURRENT;
    return OK;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_member("following", child)) << testing::wait_child(child, 2 * BOUND);
  helper_.reset();  // SIGKILL, reaped
  signal_file(out_ + "/killed");
  ASSERT_TRUE(wait_member("checked", child)) << testing::wait_child(child, 2 * BOUND);
  start_helper();
  signal_file(out_ + "/restarted");
  EXPECT_EQ(testing::wait_child(child, 2 * BOUND), OK) << "helper: " << read_all(dir_.file("helper-err.txt"));
#endif
}

TEST_F(HelperFeedRecovery, AnOverflowOfTheHelpersFeedReadsEachLocationOnItAgain) {
#ifdef VORLISK_EXE
  const std::string one = loc_ + "/one", two = loc_ + "/two", out = out_;
  // The member first, while this process has no threads of its own.
  const pid_t child = spawn_member([one, two, out, this]() -> int {
    make_tree(one);
    make_tree(two);
    if (!testing::wait_until([&] { return connect_helper(HelperEndpoint{socket_, 0}).ok(); }, BOUND)) {
      return NO_HELPER;
    }
    MemberApp member(data_, /*live=*/true);
    if (!scan_path(member.app, one).ok() || !scan_path(member.app, two).ok()) return SCAN_FAILED;
    if (!member.wait_mode(one, LiveMode::feed) || !member.wait_mode(two, LiveMode::feed)) return NOT_FEED;
    signal_file(out + "/following");
    if (!wait_file(out + "/released")) return NO_SIGNAL;
    // One line for each location read again, then both equal fresh walks.
    if (!testing::wait_until([&] { return member.lines_with("] change feed overflowed: location read again") >= 2; },
                             BOUND)) {
      return NO_OVERFLOW;
    }
    if (member.lines_with("[" + one + "] change feed overflowed") == 0 ||
        member.lines_with("[" + two + "] change feed overflowed") == 0) {
      return NO_OVERFLOW;
    }
    if (!member.wait_equal(one) || !member.wait_equal(two)) return NOT_CURRENT;
    return OK;
  });
  ASSERT_GT(child, 0);

  // The helper in this process, its feed's reader stopped at its first read
  // until more events wait than the kernel keeps. (The reader may outlive
  // this test's body until its connections notice that the member is gone.)
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false, first = true;
  };
  auto gate = std::make_shared<Gate>();
  HelperServerOptions options;
  options.socket_path = socket_;
  options.serve.platform = std::make_shared<testing::TestPlatform>();
  options.serve.feeds = std::make_shared<FeedHub>(system_change_feed(), FeedHubHooks{[gate] {
                                                    std::unique_lock lock(gate->mutex);
                                                    if (std::exchange(gate->first, false)) {
                                                      gate->opened.wait(lock, [&] { return gate->open; });
                                                    }
                                                  }});
  Result<std::unique_ptr<HelperServer>> server = HelperServer::open(options);
  ASSERT_TRUE(server.ok()) << server.error();
  std::thread serving([&] { (*server)->serve(); });
  const bool following = wait_member("following", child);
  // The kernel keeps 16,384 events and merges those of one name that wait
  // unread, so each new file counts one.
  for (int i = 0; following && i < 20'000; ++i) write_file(one + "/a/f" + std::to_string(i), 1);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  signal_file(out_ + "/released");
  const int outcome = testing::wait_child(child, 2 * BOUND);
  (*server)->close();
  serving.join();
  EXPECT_TRUE(following);
  EXPECT_EQ(outcome, OK);
#endif
}

}  // namespace
}  // namespace vorlisk
