// The helper server in this process on a socket in a temporary folder, talked to
// by the real client: handshake, Scan with its heartbeat and chunks, Watch over a
// scripted journal, the requests that close a connection, and who may talk to
// whom (refused peers on both sides, an unsafe socket folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "monitor/support/fake_journal.h"
#include "service/helper_client.h"
#include "service/server/helper_server.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlisk-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options.socket_path = (dir_ / "run" / "helper.sock").string();
    options.serve.error_line = [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(l);
    };
    options.serve.open_volume = [this](char letter) -> Result<VolumeHandle> {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_letters_ += letter;
      }
      if ((letter & ~0x20) != 'C') return make_error(fmt_missing(letter));
      return testing::fake_volume(journal, files);
    };
  }
  void TearDown() override {
    if (server_) {
      server_->close();
      thread_.join();
    }
    fs::remove_all(dir_);
  }
  static std::string fmt_missing(char letter) {
    return std::string("Could not open volume ") + letter + ": (Win32 error 2).";
  }
  void start() {
    auto server = HelperServer::open(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->serve(); });
  }
  HelperEndpoint endpoint() const { return HelperEndpoint{options.socket_path, static_cast<uint32_t>(geteuid())}; }
  std::unique_ptr<ByteStream> client() {
    auto stream = connect_helper(endpoint());
    EXPECT_TRUE(stream.ok()) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }
  void wait_idle() {
    for (int i = 0; i < 500 && server_->active_connections() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(server_->active_connections(), 0u);
  }

  HelperServerOptions options;
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(0, 10ms);
  std::shared_ptr<testing::FakeFiles> files = std::make_shared<testing::FakeFiles>();
  std::string opened_letters_;
  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<HelperServer> server_;
  std::thread thread_;
};

ScanMap entries(size_t n) {
  ScanMap map;
  for (size_t i = 0; i < n; ++i) map[100 + i] = ScanRecord{ROOT_FRN, "f" + std::to_string(i), false, i, i, 7};
  return map;
}

TEST_F(ServerTest, ScanSendsProgressThenChunksThenDone) {
  journal->set_position(std::make_pair(uint64_t{0xAB}, uint64_t{4096}));
  // An $MFT read of 600 ms that fails: the heartbeat runs through it, then the
  // enumeration delivers one entry more than a chunk.
  options.serve.read_mft = [](VolumeHandle&, ScanProgress& p) -> Result<ScanMap> {
    p.pct.store(40);
    p.entries.store(1000);
    std::this_thread::sleep_for(600ms);
    return make_error("boom");
  };
  options.serve.enum_usn_records = [](VolumeHandle&, char, ScanProgress&) -> Result<ScanMap> {
    return entries(ENTRIES_PER_CHUNK + 1);
  };
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'c'}));
  std::vector<size_t> chunk_sizes;
  size_t progress = 0;
  ScanMap got;
  for (;;) {
    auto reply = read_reply_frame(*stream);
    ASSERT_TRUE(reply.ok()) << reply.error();
    if (auto* p = std::get_if<ProgressReply>(&*reply)) {
      EXPECT_TRUE(chunk_sizes.empty()) << "no progress after the first chunk";
      EXPECT_EQ(*p, (ProgressReply{1000, 40}));
      ++progress;
    } else if (auto* e = std::get_if<EntriesReply>(&*reply)) {
      chunk_sizes.push_back(e->entries.size());
      for (auto& [frn, rec] : e->entries) got[frn] = rec;
    } else {
      auto* done = std::get_if<ScanDoneReply>(&*reply);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(*done, (ScanDoneReply{JournalPosition{0xAB, 4096}, "USN"}));
      break;
    }
  }
  EXPECT_GE(progress, 2u) << "one every 250 ms of a scan of more than 600 ms";
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{ENTRIES_PER_CHUNK, 1}));
  EXPECT_EQ(got, entries(ENTRIES_PER_CHUNK + 1));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(opened_letters_, "c");
    EXPECT_EQ(lines_, (std::vector<std::string>{"[svc c:] MFT scan failed (boom); trying USN enumeration\n"}));
  }

  // The connection serves further requests: an invalid drive, a missing one.
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'1'}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "invalid drive");
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'Q'}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "Could not open volume Q: (Win32 error 2).");
}

TEST_F(ServerTest, ShortScanSendsNoProgressAndEmptyScanOnlyDone) {
  options.serve.read_mft = [](VolumeHandle&, ScanProgress&) -> Result<ScanMap> { return ScanMap{}; };
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 2; ++i) {  // two scans in a row on one connection
    ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'C'}));
    auto reply = read_reply_frame(*stream);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(std::get<ScanDoneReply>(*reply), (ScanDoneReply{std::nullopt, "MFT"}));
  }
}

TEST_F(ServerTest, WatchSendsOneChangesPerReadUntilTheClientLeaves) {
  files->set(40, {123, 0});
  journal->push({testing::journal_output(300, {testing::usn_record({40, 5, 0x100, 0x20, u"n.txt"})})});
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, WatchRequest{U'C', 9, 200}));
  auto first = read_reply_frame(*stream);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(std::get<ChangesReply>(*first), (ChangesReply{{JournalUpsert{40, 5, "n.txt", false, 123, 0}}, 300}));
  // An idle journal still gives an empty Changes per read.
  auto idle = read_reply_frame(*stream);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(std::get<ChangesReply>(*idle), (ChangesReply{{}, 300}));
  auto requests = journal->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0][0], 200);  // start USN
  EXPECT_EQ(requests[0][32], 9);   // journal id
  stream.reset();  // the client closes: the next write fails and the thread ends
  wait_idle();
}

TEST_F(ServerTest, WatchEndsWithErrorOnAFailedReadOrMissingVolume) {
  journal->push({"", 1181});
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, WatchRequest{U'9', 1, 1}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "invalid drive");  // connection stays
  ASSERT_TRUE(write_request_frame(*stream, WatchRequest{U'C', 1, 1}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "journal read failed (Win32 error 1181)");
  EXPECT_EQ(read_reply_frame(*stream).error(), "failed to fill whole buffer");

  auto other = client();
  ASSERT_TRUE(other);
  ASSERT_TRUE(write_request_frame(*other, WatchRequest{U'Z', 1, 1}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*other)).message, "Could not open volume Z: (Win32 error 2).");
  EXPECT_EQ(read_reply_frame(*other).error(), "failed to fill whole buffer");
}

TEST_F(ServerTest, UnreadableRequestsCloseOnlyTheirConnection) {
  start();
  for (std::string frame : {std::string("\0\0\0\0", 4), std::string("\4\0\0\0\3\0\0\0", 8)}) {
    auto stream = client();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->write_some(frame.data(), frame.size()).bytes, frame.size());
    EXPECT_EQ(read_reply_frame(*stream).error(), "failed to fill whole buffer");
  }
  {
    // A probe: connects and leaves without a word.
    auto probe = connect_helper_socket(endpoint());
    ASSERT_TRUE(probe.ok());
  }
  wait_idle();
  EXPECT_TRUE(client());  // still serving
}

TEST_F(ServerTest, RefusedPeerIsClosedWithoutAReply) {
  std::atomic<uint32_t> seen{UINT32_MAX};
  options.peer_allowed = [&seen](uint32_t uid) {
    seen = uid;
    return false;
  };
  start();
  auto stream = connect_helper(endpoint());
  ASSERT_FALSE(stream.ok());
  // The handshake read finds the connection closed, or its write already did.
  const std::string& e = stream.error();
  EXPECT_TRUE(e == "failed to fill whole buffer" || e.find("(os error 32)") != std::string::npos ||
              e.find("(os error 104)") != std::string::npos)
      << e;
  EXPECT_EQ(seen.load(), geteuid());
}

TEST_F(ServerTest, ClientRefusesAServerOfAnotherUser) {
  start();
  HelperEndpoint wants_other = endpoint();
  wants_other.required_peer_uid = geteuid() + 1;
  auto stream = connect_helper(wants_other);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "helper service not reachable: helper socket peer runs as uid " +
                                std::to_string(geteuid()) + " (expected " + std::to_string(geteuid() + 1) + ")");
}

TEST_F(ServerTest, SocketFolderMustBeTheOwnersAlone) {
  fs::create_directories(dir_ / "run");
  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0777), 0);
  auto server = HelperServer::open(options);
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().find("is not a folder owned by uid"), std::string::npos) << server.error();

  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0755), 0);
  start();
  struct stat st {};
  ASSERT_EQ(::stat(options.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user may connect; the server checks each";
}

TEST(HelperPeers, RootAndLocalAccountsOnly) {
  EXPECT_TRUE(helper_peer_allowed(0));
  EXPECT_TRUE(helper_peer_allowed(1)) << "daemon, an account of every Debian system";
  EXPECT_FALSE(helper_peer_allowed(65534)) << "the overflow uid";
  EXPECT_FALSE(helper_peer_allowed(3'999'999'999u)) << "no account";
}

}  // namespace
}  // namespace vorlisk
