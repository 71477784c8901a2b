// What the helper gives each account, on a socket of the test in this process:
// the requests of one account hold no more entries than its budget, a read
// ends at its time, a read whose client went away stops and gives everything
// back, and accounts that fill every connection slot with half-sent requests
// never keep another account out. Connections come from other accounts by
// the uid of the connecting thread alone (set with the raw system call, which
// changes that thread only), so no account is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "monitor/support/scripted_platform.h"
#include "service/helper_client.h"
#include "service/server/feed_hub.h"
#include "service/server/helper_server.h"
#include "service/server/request_budget.h"
#include "support/child_process.h"
#include "support/fake_clock.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file system whose feed reports nothing: the requests' reads and their
// bounds are what is tested, not the changes.
class QuietFeed final : public ChangeFeed {
 public:
  Result<size_t> read(std::span<uint8_t>, std::chrono::milliseconds wait) override {
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(50)));  // a kernel with nothing to say
    return size_t{0};
  }
  bool reports_target() const override { return true; }
};
struct QuietFeeds final : ChangeFeedAccess {
  Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view) const override {
    return std::unique_ptr<ChangeFeed>(std::make_unique<QuietFeed>());
  }
  std::optional<std::string> handle_of(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> folder_path(std::string_view, std::string_view) const override { return std::nullopt; }
  std::optional<DirEntryView> stat_entry(std::string_view, std::string_view) const override { return std::nullopt; }
};

// The system's lister, but the listing of `gate` waits until the test opens
// it; counts the listings below the gate.
class GateLister final : public DirLister {
 public:
  explicit GateLister(std::string gate) : gate_(std::move(gate)) {
    struct stat own{};
    if (::stat(gate_.c_str(), &own) == 0) gate_number_ = own.st_ino;
    for (const auto& entry : fs::recursive_directory_iterator(gate_)) {
      struct stat below{};
      if (entry.is_directory() && ::stat(entry.path().c_str(), &below) == 0) below_numbers_.insert(below.st_ino);
    }
  }
  PathQuery query_path(const std::string& path) override { return inner().query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    pass(path);
    return inner().list(path, follow_link, sink);
  }
  std::optional<FolderTimes> folder_times(const std::string& path) override { return inner().folder_times(path); }

  void wait_reached() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 1min, [&] { return reached_; })) << "the walk never came to " << gate_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  size_t below_gate() const { return below_.load(); }

 private:
  static DirLister& inner() { return system_dir_lister(); }
  // The walk may name a folder through a descriptor it holds
  // (/proc/self/fd/N): the gate and the folders below it are known by their
  // numbers, taken when the lister is made.
  void pass(const std::string& path) {
    struct stat listed{};
    if (::stat(path.c_str(), &listed) != 0) return;
    if (below_numbers_.contains(listed.st_ino)) below_.fetch_add(1);
    if (listed.st_ino != gate_number_) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  const std::string gate_;
  ino_t gate_number_ = 0;
  std::unordered_set<ino_t> below_numbers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
  std::atomic<size_t> below_{0};
};

// A stand-in for the volume reader: every folder is on an ext4 file system of
// `image`, and the reader started for it is `reader` (a script that reports a
// count, then hangs), whose process and ending are kept.
struct StandInVolumes final : LinuxVolumeAccess {
  explicit StandInVolumes(std::string image) : image(std::move(image)) {}
  std::optional<BlockFileSystem> ext_file_system(const std::string& path) const override {
    struct stat own{};
    if (::stat(path.c_str(), &own) != 0) return std::nullopt;
    BlockFileSystem found;
    found.device = image;
    found.device_number = own.st_dev;
    found.fs_type = "ext4";
    found.mount_point = path;
    found.mount_root = "/";
    found.device_readable = true;
    return found;
  }
  const std::string image;
};
struct StandInReader final : LinuxProcessControl {
  explicit StandInReader(std::string reader) : reader(std::move(reader)) {}
  ProcessResult run_limited_process(const std::string&, const std::vector<std::string>& args,
                                    const ProcessLimits& limits) const override {
    ProcessLimits watched = limits;
    watched.on_start = [this, inner = limits.on_start](int pid) {
      started.store(pid);
      if (inner) inner(pid);
    };
    ProcessResult result = LinuxProcessControl::run_limited_process(reader, args, watched);
    cancelled.store(result.status == ProcessStatus::Cancelled);
    ended.store(true);
    return result;
  }
  const std::string reader;
  mutable std::atomic<int> started{0};
  mutable std::atomic<bool> ended{false}, cancelled{false};
};

// A reader that reports `count` entries found, then hangs.
void write_hung_reader(const fs::path& at, uint64_t count) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += fmt::format("\\{:03o}", (count >> (8 * i)) & 0xff);
  std::ofstream(at) << "#!/bin/sh\nprintf '" << bytes << "' >&3\nexec sleep 600\n";
  fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Connects from a thread that runs as `uid`.
std::unique_ptr<ByteStream> connect_as(uint32_t uid, const HelperEndpoint& endpoint) {
  std::unique_ptr<ByteStream> stream;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    auto connected = connect_helper_socket(endpoint);
    if (connected) stream = std::move(*connected);
    (void)::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return stream;
}

// Whether the server answers a handshake on the stream.
bool answers(ByteStream& stream) {
  if (!write_request_frame(stream, HandshakeRequest{})) return false;
  auto reply = read_reply_frame(stream);
  return reply.ok() && std::holds_alternative<HandshakeReply>(*reply);
}

class FairHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlisk-fair-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0) << "other uids must reach the socket";
    options.socket_path = (dir_ / "run" / "helper.sock").string();
    options.serves_peer = [](uint32_t) { return true; };
    options.serve.platform = platform;
    options.serve.feeds = std::make_shared<FeedHub>(feeds_);
    options.serve.budgets = budgets;
    options.serve.heartbeat = 20ms;
  }
  void TearDown() override {
    if (server_) {
      server_->close();
      thread_.join();
      EXPECT_TRUE(testing::wait_until([&] { return server_->active_connections() == 0; }));
    }
    fs::remove_all(dir_);
  }
  void start() {
    auto server = HelperServer::open(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->serve(); });
  }
  HelperEndpoint endpoint() const { return HelperEndpoint{options.socket_path, static_cast<uint32_t>(geteuid())}; }
  // A tree of `folders` folders of `files` files each below `root`.
  static void make_tree(const fs::path& root, int folders, int files) {
    fs::create_directories(root);
    for (int d = 0; d < folders; ++d) {
      const fs::path folder = root / ("d" + std::to_string(d));
      fs::create_directory(folder);
      for (int f = 0; f < files; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << "x";
    }
  }
  // Follows `root`: the first reply that is not Progress or Entries (ScanDone
  // once the location was sent, or an error).
  static Result<HelperReply> follow(ByteStream& stream, const std::string& root) {
    if (Status sent = write_request_frame(stream, FeedFolderRequest{root}); !sent) return make_error(sent.error());
    for (;;) {
      auto reply = read_reply_frame(stream);
      if (!reply || (!std::holds_alternative<ProgressReply>(*reply) && !std::holds_alternative<EntriesReply>(*reply))) {
        return reply;
      }
    }
  }
  std::unique_ptr<ByteStream> client() {
    auto stream = connect_helper(endpoint());
    EXPECT_TRUE(stream.ok()) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }

  // Starts the server with every folder read by a stand-in reader that
  // reports `count` entries, then hangs; `tree` is a small tree to ask for.
  const StandInReader& start_reading(const fs::path& tree, uint64_t count) {
    make_tree(tree, 2, 2);
    std::ofstream(dir_ / "image") << "not read";
    write_hung_reader(dir_ / "hung-reader", count);
    volumes_ = std::make_shared<StandInVolumes>((dir_ / "image").string());
    reader_ = std::make_shared<StandInReader>((dir_ / "hung-reader").string());
    auto reading = std::make_shared<testing::TestPlatform>(PlatformSeams{.volumes = volumes_, .processes = reader_});
    reading->elevated = true;
    options.serve.platform = reading;
    start();
    return *reader_;
  }

  QuietFeeds feeds_;  // outlives the hub in the options
  std::shared_ptr<StandInVolumes> volumes_;
  std::shared_ptr<StandInReader> reader_;
  HelperServerOptions options;
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>();
  std::shared_ptr<AccountBudgets> budgets = std::make_shared<AccountBudgets>(1000);
  fs::path dir_;
  std::unique_ptr<HelperServer> server_;
  std::thread thread_;
};

std::string error_of(const Result<HelperReply>& reply) {
  if (!reply) return "no reply: " + reply.error();
  if (auto* e = std::get_if<ErrorReply>(&*reply)) return e->message;
  return "";
}

TEST_F(FairHelper, AnAccountsRequestsTogetherHoldNoMoreThanItsBudget) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper follows folders for accounts it can name; root is the one here";
  const fs::path tree = dir_ / "tree";
  make_tree(tree, 6, 100);  // 606 entries
  start();
  const uint32_t uid = geteuid();
  auto first = client();
  ASSERT_TRUE(first);
  auto done = follow(*first, tree.string());
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(std::holds_alternative<ScanDoneReply>(*done)) << error_of(done);
  EXPECT_EQ(budgets->held(uid), 606u) << "every entry of the followed location counts against the account";

  // The same location again would hold 1,212: the second request is refused
  // and holds nothing afterwards, the first goes on.
  auto second = client();
  ASSERT_TRUE(second);
  EXPECT_EQ(error_of(follow(*second, tree.string())),
            tree.string() + " and the other requests of this account hold more than the 1000 entries that the helper "
                            "keeps for one account");
  EXPECT_TRUE(testing::wait_until([&] { return budgets->held(uid) == 606; })) << budgets->held(uid);

  // When the first client goes, its entries go with it, and the location fits again.
  first.reset();
  EXPECT_TRUE(testing::wait_until([&] { return budgets->held(uid) == 0; })) << budgets->held(uid) << " still held";
  auto third = client();
  ASSERT_TRUE(third);
  auto again = follow(*third, tree.string());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(std::holds_alternative<ScanDoneReply>(*again)) << error_of(again);
}

TEST_F(FairHelper, AReadWhoseClientHasGoneStopsAndGivesBackWhatItHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper follows folders for accounts it can name; root is the one here";
  const fs::path tree = dir_ / "tree";
  make_tree(tree, 3, 20);
  make_tree(tree / "gate", 100, 1);
  GateLister lister((tree / "gate").string());
  platform->lister = &lister;
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, FeedFolderRequest{tree.string()}));
  lister.wait_reached();
  EXPECT_GT(budgets->held(geteuid()), 0u);
  stream.reset();
  // The heartbeat finds the client gone; then the gate opens.
  ASSERT_TRUE(testing::wait_until([&] { return budgets->clients_gone() == 1; }));
  lister.open();
  EXPECT_TRUE(testing::wait_until([&] { return server_->active_connections() == 0; }));
  EXPECT_EQ(budgets->held(geteuid()), 0u);
  EXPECT_EQ(lister.below_gate(), 0u) << "folders were listed for a client that had gone";
}

TEST_F(FairHelper, AReadEndsAtItsTimeWithAClearError) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper follows folders for accounts it can name; root is the one here";
  const fs::path tree = dir_ / "tree";
  make_tree(tree / "gate", 100, 1);
  GateLister lister((tree / "gate").string());
  platform->lister = &lister;
  auto clock = std::make_shared<testing::FakeClock>();
  options.serve.clock = clock;
  options.serve.read_time = 5s;
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  auto reply = std::async(std::launch::async, [&] { return follow(*stream, tree.string()); });
  lister.wait_reached();
  clock->advance(5s);
  lister.open();
  EXPECT_EQ(error_of(reply.get()), "reading " + tree.string() + " took longer than the 5 s that the helper gives one request");
  EXPECT_EQ(lister.below_gate(), 0u);
  EXPECT_TRUE(testing::wait_until([&] { return budgets->held(geteuid()) == 0; }));
}

// Four accounts hold every slot with requests they never finish, and take
// back each slot they lose; a fifth account is answered every time.
TEST_F(FairHelper, AccountsHoldingEverySlotNeverKeepAnotherAccountOut) {
  if (geteuid() != 0) GTEST_SKIP() << "connections of other accounts need root to take their uids";
  constexpr uint32_t HOSTILE[] = {61001, 61002, 61003, 61004};
  constexpr uint32_t FIFTH = 61005;
  std::mutex taken_mutex;
  std::map<uint32_t, int> taken;
  options.on_slot_taken = [&](uint32_t uid) {
    std::lock_guard lock(taken_mutex);
    ++taken[uid];
  };
  start();
  std::vector<std::unique_ptr<ByteStream>> held;
  // A connection that sends half the length of its request and no more; false
  // when it was closed at once.
  auto hold = [&](uint32_t uid) {
    auto stream = connect_as(uid, endpoint());
    if (!stream || stream->write_some("\x0c\x00", 2).bytes != 2) return false;
    held.push_back(std::move(stream));
    return true;
  };
  for (uint32_t uid : HOSTILE) {
    for (size_t i = 0; i < HELPER_MAX_CONNECTIONS_PER_UID; ++i) ASSERT_TRUE(hold(uid));
  }
  ASSERT_TRUE(testing::wait_until([&] { return server_->active_connections() == HELPER_MAX_CONNECTIONS; }));

  constexpr int TRIES = 20;
  int answered = 0;
  for (int i = 0; i < TRIES; ++i) {
    ASSERT_TRUE(testing::wait_until([&] { return server_->active_connections() == HELPER_MAX_CONNECTIONS; }));
    auto fifth = connect_as(FIFTH, endpoint());
    ASSERT_TRUE(fifth);
    fifth->set_read_bound(1min);
    if (answers(*fifth)) ++answered;
    fifth.reset();
    // Every hostile account tries to take back what it lost, and more, once
    // the fifth's slot is free again.
    ASSERT_TRUE(testing::wait_until([&] { return server_->active_connections() == HELPER_MAX_CONNECTIONS - 1; }));
    for (uint32_t uid : HOSTILE) (void)hold(uid);
  }
  EXPECT_EQ(answered, TRIES);
  std::lock_guard lock(taken_mutex);
  EXPECT_EQ(taken.count(FIFTH), 0u) << "the fifth account lost a slot";
  int from_hostile = 0;
  for (uint32_t uid : HOSTILE) from_hostile += taken[uid];
  EXPECT_EQ(from_hostile, TRIES) << "each of the fifth's connections was served in a slot of a hostile account";
}

// A folder read by the volume reader for a client that goes mid-read: the
// heartbeat finds it gone and the reader is ended, long before its limits.
TEST_F(FairHelper, AFolderScanWhoseClientHasGoneEndsTheVolumeReader) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper reads volumes only as root";
  const fs::path tree = dir_ / "tree";
  const StandInReader& reader = start_reading(tree, 3);
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, ScanFolderRequest{tree.string()}));
  ASSERT_TRUE(testing::wait_until([&] { return reader.started.load() != 0; })) << "the reader never started";
  stream.reset();
  ASSERT_TRUE(testing::wait_until([&] { return reader.ended.load(); })) << "the reader still runs for a client that has gone";
  EXPECT_TRUE(reader.cancelled.load()) << "the reader ended otherwise than by the scan's cancel";
  EXPECT_TRUE(testing::wait_until([&] { return server_->active_connections() == 0; }));
  EXPECT_EQ(budgets->held(geteuid()), 0u);
}

// A folder read counts what the reader found against the account as it goes:
// past the budget the reader is ended and the member told, as a followed
// location's read is.
TEST_F(FairHelper, AFolderScanPastTheAccountsBudgetEndsWithAClearError) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper reads volumes only as root";
  const fs::path tree = dir_ / "tree";
  const StandInReader& reader = start_reading(tree, 5000);
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, ScanFolderRequest{tree.string()}));
  Result<HelperReply> reply = read_reply_frame(*stream);
  while (reply && std::holds_alternative<ProgressReply>(*reply)) reply = read_reply_frame(*stream);
  EXPECT_EQ(error_of(reply), tree.string() + " and the other requests of this account hold more than the 1000 "
                                             "entries that the helper keeps for one account");
  EXPECT_TRUE(reader.ended.load());
  EXPECT_TRUE(reader.cancelled.load()) << "the reader ended otherwise than by the scan's cancel";
  EXPECT_EQ(budgets->held(geteuid()), 0u);
}

}  // namespace
}  // namespace vorlisk
