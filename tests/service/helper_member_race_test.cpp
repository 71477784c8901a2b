// The helper as a hostile member of its group would try it, as root: the built
// executable serves in its console role on a socket of the test, a tmpfs (or
// an ext4 image on a loop device) is mounted in the test's own mount
// namespace, and two accounts (in the test's own /etc) own folders on it: the
// member its folder m, the victim its folder vic (mode 0700). While root swaps
// the member's folder m/x with m/xl, a symbolic link to ../vic, again and
// again (renameat2 RENAME_EXCHANGE), the member asks for m/x/docs, whose twin
// vic/docs holds the victim's files: with a ScanFolder, with a FeedFolder, and
// with a feed of m already running. Not one name of the victim's may reach
// it. Then what the member is told: a file the victim moves into its own
// folder, a member taken out of the helper's group while its feed runs, the
// refusals below a folder it cannot search, and a planted link into the
// victim's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "platform/accounts.h"
#include "service/helper_client.h"
#include "support/child_process.h"
#include "support/live_feed.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Writes `text` to `path` whole: a reader never sees half of it.
void publish(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  ::rename((path + ".tmp").c_str(), path.c_str());
}

size_t victim_names(const ScanMap& entries) {
  size_t found = 0;
  for (const auto& [frn, record] : entries) found += record.name.rfind("victim-", 0) == 0 ? 1 : 0;
  return found;
}

// One line per entry, sorted by path: folder or file, size.
std::string rows_of(const ScanMap& scan) {
  std::map<std::string, std::string> rows;
  for (const auto& [frn, record] : scan) {
    std::string path = record.name;
    Frn up = record.parent_frn;
    for (size_t guard = 0; up != ROOT_FRN && guard <= scan.size(); ++guard) {
      auto it = scan.find(up);
      if (it == scan.end()) break;
      path = it->second.name + "/" + path;
      up = it->second.parent_frn;
    }
    rows[path] = std::string(record.is_dir ? "folder" : "file") + " size " + std::to_string(record.size) +
                 (record.unreadable ? " unreadable" : "");
  }
  std::string out;
  for (const auto& [path, row] : rows) out += path + "\t" + row + "\n";
  return out;
}

class HelperMemberRace : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    if (geteuid() != 0) GTEST_SKIP() << "the change feed, mounts and acting as other accounts need root";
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
    out_ = dir_.file("out");
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    victim_ = account("vlk-race-victim");
    account("vlk-race-member");
    ASSERT_EQ(testing::ensure_local_group(HELPER_GROUP), "");
    ASSERT_EQ(testing::set_group_member("vlk-race-member", HELPER_GROUP, true), "");
    member_ = account("vlk-race-member");
    ASSERT_FALSE(HasFailure());
    make_tree();
    ASSERT_FALSE(HasFailure());
    start_helper();
#endif
  }
  void TearDown() override {
    stop_swapping();
    helper_.reset();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  virtual const char* scratch_kind() const { return testing::SCRATCH_TMPFS; }

  AccountGroups account(const std::string& name) {
    std::string why;
    std::optional<AccountGroups> groups = testing::local_account(name, why);
    EXPECT_TRUE(groups) << why;
    return groups.value_or(AccountGroups{});
  }
  void own(const std::string& path, const AccountGroups& who, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), who.uid, who.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void make_tree() {
    for (const char* folder : {"m/x/docs/sub", "vic/docs/victim-inner", "vic/victim-private"}) {
      fs::create_directories(mnt_ + "/" + folder);
    }
    std::ofstream(mnt_ + "/m/x/docs/mine.txt") << "the member's";
    std::ofstream(mnt_ + "/m/x/docs/sub/mine-too.txt") << "the member's";
    for (int i = 0; i < 8; ++i) std::ofstream(mnt_ + "/vic/docs/victim-secret-" + std::to_string(i)) << "secret";
    std::ofstream(mnt_ + "/vic/docs/victim-inner/victim-deep.txt") << "secret";
    std::ofstream(mnt_ + "/vic/victim-top.txt") << "secret";
    fs::create_symlink("../vic", mnt_ + "/m/xl");
    for (const char* folder : {"m", "m/x", "m/x/docs", "m/x/docs/sub"}) own(mnt_ + "/" + folder, member_, 0755);
    for (const char* folder : {"vic/docs", "vic/docs/victim-inner", "vic/victim-private"}) {
      own(mnt_ + "/" + folder, victim_, 0755);
    }
    own(mnt_ + "/vic", victim_, 0700);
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

  // Swaps m/x with the link m/xl on a thread of its own until stopped or
  // until the file `until` appears; then m/x is the member's folder again and
  // out/stopped says so.
  void start_swapping(const std::string& until = "") {
    swapping_.store(true);
    swapper_ = std::thread([this, until] {
      const std::string x = mnt_ + "/m/x", link = mnt_ + "/m/xl";
      bool swapped = false;
      for (uint64_t n = 1; swapping_.load(); ++n) {
        if (::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
          swapped = !swapped;
          swaps_.fetch_add(1);
        }
        if (!until.empty() && n % 1024 == 0 && exists(until)) break;
      }
      if (swapped) ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      publish(out_ + "/stopped", "stopped");
    });
  }
  void stop_swapping() {
    swapping_.store(false);
    if (swapper_.joinable()) swapper_.join();
  }

  // Runs `body` as `who` in a child with the test's socket; its exit code.
  int as_account(const AccountGroups& who, const std::function<int()>& body) {
    const std::string socket = socket_;
    return testing::run_in_child(
        [&]() -> int {
          if (!testing::become(who)) return 10;
          ::setenv(HELPER_SOCKET_ENV, socket.c_str(), 1);
          return body();
        },
        std::chrono::minutes(2));
  }
  // A connection of the calling account, waiting while its connections are all taken.
  Result<std::unique_ptr<ByteStream>> connect() {
    Result<std::unique_ptr<ByteStream>> stream = connect_helper(HelperEndpoint{socket_, 0});
    for (int i = 0; i < 2000 && !stream; ++i) {
      ::usleep(5000);  // a feed of an earlier try ends at its next quiet report
      stream = connect_helper(HelperEndpoint{socket_, 0});
    }
    return stream;
  }

  // `tries` requests of the member for m/x/docs while the swap runs: how many
  // were answered, and how many of the victim's names the answers held; then,
  // the swap ended, one more that must bring the member's own files.
  void race_requests(bool feed, int tries) {
    const std::string docs = mnt_ + "/m/x/docs", out = out_ + "/race", tried = out_ + "/tried";
    start_swapping(tried);
    const int code = as_account(member_, [&]() -> int {
      size_t answered = 0, leaked = 0, refused = 0;
      std::string refusals;
      auto ask = [&]() -> std::optional<Result<HelperScan>> {
        Result<std::unique_ptr<ByteStream>> stream = connect();
        if (!stream) return std::nullopt;
        ScanProgress progress;
        return feed ? start_helper_folder_feed(**stream, docs, progress)
                    : run_helper_folder_scan(**stream, docs, progress);
      };
      for (int i = 0; i < tries; ++i) {
        std::optional<Result<HelperScan>> scan = ask();
        if (!scan) return 11;
        if (*scan) {
          ++answered;
          leaked += victim_names((*scan)->entries);
        } else {
          ++refused;
          if (refusals.find(scan->error()) == std::string::npos) refusals += scan->error() + "\n";
        }
      }
      publish(tried, "tried");
      if (!testing::wait_until([&] { return exists(out_ + "/stopped"); })) return 12;
      std::optional<Result<HelperScan>> last = ask();
      if (!last) return 13;
      const size_t own = *last ? (*last)->entries.size() : 0;
      publish(out, std::to_string(answered) + " answered, " + std::to_string(leaked) + " victim names, " +
                       std::to_string(refused) + " refused, " + std::to_string(own) + " own after\n" + refusals +
                       (*last ? std::string() : last->error()));
      return 0;
    });
    stop_swapping();
    ASSERT_EQ(code, 0);
    const std::string result = read_all(out);
    unsigned long answered = 0, leaked = 1, refused = 0, own = 0;
    ASSERT_EQ(std::sscanf(result.c_str(), "%lu answered, %lu victim names, %lu refused, %lu own after", &answered,
                          &leaked, &refused, &own),
              4)
        << result;
    EXPECT_EQ(leaked, 0u) << result;
    EXPECT_EQ(answered + refused, static_cast<unsigned long>(tries));
    EXPECT_EQ(own, 3u) << "mine.txt, sub, sub/mine-too.txt: " << result;
    EXPECT_GT(swaps_.load(), 0u);
    std::cout << "[ swaps " << swaps_.load() << " ] " << result;
  }

  // What a member's feed of `location` told it, written to out/feed once it
  // has seen an entry named "zz-done" and then a quiet report (or an error):
  // "victim names N", "deleted N" (deletes of entries named `watched`),
  // "named N" (upserts named `named`), then "error: {text}" when it ended so.
  // out/started is written once the feed's first reading is in.
  pid_t follow_as_member(const std::string& location, const std::string& watched = "",
                         const std::string& named = "") {
    const std::string out = out_;
    const std::string socket = socket_;
    const AccountGroups who = member_;
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!testing::become(who)) ::_exit(10);
    Result<std::unique_ptr<ByteStream>> stream = connect_helper(HelperEndpoint{socket, 0});
    if (!stream) ::_exit(11);
    ScanProgress progress;
    Result<HelperScan> first = start_helper_folder_feed(**stream, location, progress);
    if (!first) {
      publish(out + "/started", "error: " + first.error());
      ::_exit(12);
    }
    std::optional<Frn> watched_frn;
    for (const auto& [frn, record] : first->entries) {
      if (record.name == watched) watched_frn = frn;
    }
    publish(out + "/started", "feed");
    size_t leaked = victim_names(first->entries), deleted = 0, upserts_named = 0;
    bool done = false;
    std::string error;
    for (;;) {
      Result<FeedUpdate> update = read_feed_update(**stream);
      if (!update) {
        error = update.error();
        break;
      }
      if (auto* again = std::get_if<HelperScan>(&*update)) {
        leaked += victim_names(again->entries);
        continue;
      }
      const ChangesReply& changes = std::get<ChangesReply>(*update);
      if (done && changes.changes.empty()) break;
      for (const JournalChange& change : changes.changes) {
        if (const auto* up = std::get_if<JournalUpsert>(&change)) {
          leaked += up->name.rfind("victim-", 0) == 0 ? 1 : 0;
          upserts_named += up->name == named ? 1 : 0;
          done = done || up->name == "zz-done";
        } else if (const auto* gone = std::get_if<JournalDelete>(&change)) {
          deleted += watched_frn && gone->frn == *watched_frn ? 1 : 0;
        }
      }
    }
    publish(out + "/feed", "victim names " + std::to_string(leaked) + "\ndeleted " + std::to_string(deleted) +
                               "\nnamed " + std::to_string(upserts_named) + "\n" +
                               (error.empty() ? "" : "error: " + error + "\n"));
    ::_exit(0);
  }
  // Waits for the file `name` of out/ while `pid` runs; its text.
  std::string wait_for(const std::string& name, pid_t pid) {
    const std::string path = out_ + "/" + name;
    testing::wait_until(
        [&] {
          siginfo_t info{};
          const bool ended =
              ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
          return exists(path) || ended;
        },
        std::chrono::minutes(2));
    return read_all(path);
  }
  static int reap(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    testing::wait_until([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, std::chrono::minutes(2));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return testing::CHILD_TIMED_OUT;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : testing::CHILD_KILLED;
  }
  void write_done(const std::string& folder) { std::ofstream(folder + "/zz-done") << "done"; }

  testing::TempDir dir_;
  std::string mnt_, out_, socket_;
  bool mounted_ = false;
  AccountGroups member_, victim_;
  std::unique_ptr<testing::ChildProcess> helper_;
  std::atomic<bool> swapping_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread swapper_;
};

class HelperMemberRaceOn : public HelperMemberRace, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* scratch_kind() const override { return GetParam(); }
};

class HelperMemberRaceExt4 : public HelperMemberRace {
 protected:
  const char* scratch_kind() const override { return testing::SCRATCH_EXT4; }
};

TEST_F(HelperMemberRaceExt4, AFolderScanWhileAFolderOnTheWayIsSwappedForALinkShowsNothingOfTheVictim) {
  race_requests(/*feed=*/false, 100);
}

TEST_P(HelperMemberRaceOn, AFeedRequestWhileAFolderOnTheWayIsSwappedForALinkShowsNothingOfTheVictim) {
  race_requests(/*feed=*/true, 300);
}

TEST_F(HelperMemberRace, ARunningFeedWhileAFolderBelowIsSwappedForALinkShowsNothingOfTheVictim) {
  const pid_t child = follow_as_member(mnt_ + "/m");
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_for("started", child), "feed") << read_all(dir_.file("helper-err.txt"));
  // A new folder each round, which the feed walks when it arrives, swapped
  // with a link to the victim's folder while the helper reads it.
  const std::string folder = mnt_ + "/m/new", link = mnt_ + "/m/new-link";
  uint64_t swaps = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../vic", link.c_str()), 0);
    for (int i = 0; i < 40; ++i) swaps += ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
  }
  write_done(mnt_ + "/m");
  const std::string told = wait_for("feed", child);
  EXPECT_EQ(reap(child), 0);
  EXPECT_NE(told.find("victim names 0\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("error"), std::string::npos) << told;
  std::cout << "[ swaps " << swaps << " ] " << told;
}

TEST_F(HelperMemberRace, AFileMovedIntoTheVictimsFolderIsDeletedForTheMember) {
  fs::create_directories(mnt_ + "/pub");
  std::ofstream(mnt_ + "/pub/report.txt") << "public for now";
  own(mnt_ + "/pub", victim_, 0755);
  own(mnt_ + "/pub/report.txt", victim_, 0644);
  const pid_t child = follow_as_member(mnt_, "report.txt", "plan.txt");
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_for("started", child), "feed") << read_all(dir_.file("helper-err.txt"));
  fs::rename(mnt_ + "/pub/report.txt", mnt_ + "/vic/plan.txt");  // the victim's mv
  write_done(mnt_);
  const std::string told = wait_for("feed", child);
  EXPECT_EQ(reap(child), 0);
  EXPECT_NE(told.find("deleted 1\n"), std::string::npos) << told;
  EXPECT_NE(told.find("named 0\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("error"), std::string::npos) << told;
}

TEST_F(HelperMemberRace, AMemberTakenOutOfTheHelpersGroupLosesItsRunningFeed) {
  const pid_t child = follow_as_member(mnt_ + "/m");
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_for("started", child), "feed") << read_all(dir_.file("helper-err.txt"));
  ASSERT_EQ(testing::set_group_member("vlk-race-member", HELPER_GROUP, false), "");
  std::ofstream(mnt_ + "/m/after-leaving.txt") << "not for a former member";
  const std::string told = wait_for("feed", child);
  EXPECT_EQ(reap(child), 0);
  EXPECT_NE(told.find("error: live updates through the helper are for root and the members of the group"),
            std::string::npos)
      << told;
  const std::string lines = read_all(dir_.file("helper-out.txt")) + read_all(dir_.file("helper-err.txt"));
  size_t said = 0;
  for (size_t at = lines.find("is no longer a member"); at != std::string::npos;
       at = lines.find("is no longer a member", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << lines;
}

TEST_F(HelperMemberRace, BelowAFolderTheMemberCannotSearchEveryRefusalReadsTheSame) {
  const std::string out = out_ + "/answers";
  const std::vector<std::string> asked{mnt_ + "/vic/victim-top.txt", mnt_ + "/vic/no-such-file",
                                       mnt_ + "/vic/docs", mnt_ + "/vic/no-such-folder/deeper",
                                       mnt_ + "/vic/victim-private"};
  const int code = as_account(member_, [&]() -> int {
    std::string answers;
    for (bool feed : {false, true}) {
      for (const std::string& path : asked) {
        Result<std::unique_ptr<ByteStream>> stream = connect_helper(HelperEndpoint{socket_, 0});
        if (!stream) return 11;
        ScanProgress progress;
        Result<HelperScan> scan = feed ? start_helper_folder_feed(**stream, path, progress)
                                       : run_helper_folder_scan(**stream, path, progress);
        answers += (feed ? "feed " : "scan ") + path + ": " + (scan ? std::string("answered") : scan.error()) + "\n";
      }
    }
    publish(out, answers);
    return 0;
  });
  ASSERT_EQ(code, 0);
  std::string expected;
  for (const char* kind : {"scan ", "feed "}) {
    for (const std::string& path : asked) expected += kind + path + ": " + path + " cannot be listed by this account\n";
  }
  EXPECT_EQ(read_all(out), expected);
}

// A link the member plants in its own folder into the victim's folder: what
// the helper says of it is what the member's own walk finds.
TEST_P(HelperMemberRaceOn, ALinkIntoTheVictimsFolderIsAFolderOnlyWhereTheMemberCouldSeeSo) {
  fs::create_symlink("../vic/victim-private", mnt_ + "/m/probe-folder");
  fs::create_symlink("../vic/no-such", mnt_ + "/m/probe-nothing");
  fs::create_symlink("x/docs", mnt_ + "/m/probe-own");
  const std::string out = out_ + "/probe", location = mnt_ + "/m";
  const bool ext4 = scratch_kind() == std::string(testing::SCRATCH_EXT4);
  const int code = as_account(member_, [&]() -> int {
    ScanProgress walk_progress;
    testing::TestPlatform platform;
    Result<ScanList> walked = walk_tree(location, walk_progress, platform);
    if (!walked) return 11;
    std::string told = "walk\n" + rows_of(to_scan_map(std::move(*walked)));
    for (bool feed : {true, false}) {
      if (!feed && !ext4) continue;
      Result<std::unique_ptr<ByteStream>> stream = connect_helper(HelperEndpoint{socket_, 0});
      if (!stream) return 12;
      ScanProgress progress;
      Result<HelperScan> scan = feed ? start_helper_folder_feed(**stream, location, progress)
                                     : run_helper_folder_scan(**stream, location, progress);
      told += (feed ? "feed\n" : "scan\n") + (scan ? rows_of(scan->entries) : scan.error() + "\n");
    }
    publish(out, told);
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::string told = read_all(out);
  const size_t feed_at = told.find("feed\n"), scan_at = told.find("scan\n");
  ASSERT_NE(feed_at, std::string::npos) << told;
  const std::string walk = told.substr(5, feed_at - 5);
  EXPECT_NE(walk.find("probe-own\tfolder"), std::string::npos) << walk;
  EXPECT_NE(walk.find("probe-folder\tfile"), std::string::npos) << walk;
  EXPECT_EQ(told.substr(feed_at + 5, (scan_at == std::string::npos ? told.size() : scan_at) - feed_at - 5), walk);
  if (ext4) {
    ASSERT_NE(scan_at, std::string::npos) << told;
    EXPECT_EQ(told.substr(scan_at + 5), walk);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HelperMemberRaceOn,
                         ::testing::Values(testing::SCRATCH_TMPFS, testing::SCRATCH_EXT4),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorlisk
