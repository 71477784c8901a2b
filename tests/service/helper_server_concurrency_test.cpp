// The helper server in this process on a socket in a temporary folder, talked to
// by the real client: handshake, Scan with its heartbeat and chunks, Watch over a
// scripted journal, the requests that close a connection, and who may talk to
// whom (refused peers on both sides, an unsafe socket folder).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <future>

#include "mft/mft_reader.h"
#include "mft/usn_enum.h"
#include "monitor/support/fake_journal.h"
#include "monitor/support/scripted_platform.h"
#include "service/helper_client.h"
#include "service/helper_peers.h"
#include "service/server/helper_server.h"
#include "support/child_process.h"
#include "support/synthetic_ntfs.h"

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
    // Root is always served; another user only as a member of the helper's group.
    if (geteuid() != 0) options.serves_peer = [](uint32_t uid) { return uid == geteuid(); };
    // Drive C (either case) opens as the test's volume; every other is missing.
    platform->volume = [this](char32_t letter) -> VolumeOpenOutcome {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_letters_ += static_cast<char>(letter);
      if ((letter & ~char32_t{0x20}) != U'C') return {std::nullopt, SYS_ERROR_FILE_NOT_FOUND};
      return {drive_c()};
    };
    options.serve.platform = platform;
  }
  void TearDown() override {
    if (server_) {
      server_->close();
      thread_.join();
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
  std::unique_ptr<ByteStream> client() {
    auto stream = connect_helper(endpoint());
    EXPECT_TRUE(stream.ok()) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }
  void wait_idle() {
    EXPECT_TRUE(testing::wait_until([&] { return server_->active_connections() == 0; }))
        << server_->active_connections() << " connections still open";
  }

  HelperServerOptions options;
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>();
  std::shared_ptr<testing::ScriptedJournal> journal = std::make_shared<testing::ScriptedJournal>(0, 10ms);
  std::shared_ptr<testing::FakeFiles> files = std::make_shared<testing::FakeFiles>();
  // Drive C at each open (set before start()).
  std::function<VolumeHandle()> drive_c = [this] { return testing::fake_volume(journal, files); };
  std::string opened_letters_;
  fs::path dir_;
  std::mutex mutex_;
  std::unique_ptr<HelperServer> server_;
  std::thread thread_;
};

// A change journal whose enumeration serves exact FSCTL_ENUM_USN_DATA outputs,
// then the end of the data; its position is fixed.
class EnumeratingJournal final : public JournalSource {
 public:
  EnumeratingJournal(std::vector<std::string> outputs, uint64_t journal_id, uint64_t next_usn)
      : outputs_(std::move(outputs)), journal_id_(journal_id), next_usn_(next_usn) {}
  ControlOutcome query(std::span<uint8_t> out) override {
    std::string data(24, '\0');
    testing::put_le(data, 0, journal_id_, 8);
    testing::put_le(data, 16, next_usn_, 8);
    const size_t n = std::min(data.size(), out.size());
    std::memcpy(out.data(), data.data(), n);
    return {n, 0};
  }
  ControlOutcome enum_data(std::span<const uint8_t>, std::span<uint8_t> out) override {
    if (served_ == outputs_.size()) return {0, SYS_ERROR_HANDLE_EOF};
    const std::string& bytes = outputs_[served_++];
    const size_t n = std::min(bytes.size(), out.size());
    std::memcpy(out.data(), bytes.data(), n);
    return {n, 0};
  }
  ControlOutcome read_journal(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }

 private:
  std::vector<std::string> outputs_;
  size_t served_ = 0;
  uint64_t journal_id_, next_usn_;
};

// Files 100, 101, ... in the root, `n` of them, as the enumeration lists them
// (outputs of at most USN_ENUM_BUFFER_BYTES) and as the scan then has them.
struct EnumeratedFiles {
  std::vector<std::string> outputs;
  ScanMap expected;
};
EnumeratedFiles enumerated_files(size_t n) {
  EnumeratedFiles files;
  std::string output;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::string record = testing::usn_record({100 + i, ROOT_FRN, 0, 0x20, std::u16string(name.begin(), name.end())});
    if (output.size() + record.size() > USN_ENUM_BUFFER_BYTES) files.outputs.push_back(std::exchange(output, {}));
    if (output.empty()) output = testing::journal_output(0);
    output += record;
    files.expected[100 + i] = ScanRecord{ROOT_FRN, name, false, 0, 0, 0};
  }
  if (!output.empty()) files.outputs.push_back(std::move(output));
  return files;
}

// A volume reader that fails every read at or beyond `from` after `delay`, as a
// disk that gives up on a bad stretch.
class FailingFrom final : public VolumeReader {
 public:
  FailingFrom(std::unique_ptr<VolumeReader> bytes, uint64_t from, std::chrono::milliseconds delay)
      : bytes_(std::move(bytes)), from_(from), delay_(delay) {}
  ReadOutcome read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset < from_) return bytes_->read_at(offset, buf, n);
    std::this_thread::sleep_for(delay_);
    return {0, SYS_ERROR_READ_FAULT};
  }
  std::optional<uint64_t> size_bytes() const override { return bytes_->size_bytes(); }

 private:
  std::unique_ptr<VolumeReader> bytes_;
  uint64_t from_;
  std::chrono::milliseconds delay_;
};

// A small NTFS volume whose $MFT holds `named` files in the root after record 0,
// laid along `mft_clusters` clusters of 4 KiB from cluster 4.
std::string ntfs_volume(size_t named, uint64_t mft_clusters = 64) {
  testing::SyntheticVolume volume;
  volume.layout = {{4, mft_clusters}};
  volume.data_size = mft_clusters * 4096;
  for (size_t i = 0; i < named; ++i) {
    const std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    volume.records.push_back(testing::RecordBytes().std_info(0).file_name(testing::ref(5), name, testing::NS_WIN32).bytes());
  }
  return volume.build();
}

TEST_F(ServerTest, ScanSendsProgressThenChunksThenDone) {
  // An $MFT of 8 MiB whose second 4 MiB chunk fails to read after 700 ms: the
  // heartbeat runs through the wait with the progress of the first chunk, then
  // the enumeration delivers one entry more than a chunk.
  const uint64_t mft_start = 4 * 4096;
  std::string image = ntfs_volume(1000, 2048);
  ScanProgress first_chunk;
  {
    VolumeHandle probe{std::make_unique<FailingFrom>(make_memory_volume(image), mft_start + MFT_CHUNK_BYTES, 0ms)};
    ASSERT_FALSE(read_mft(probe, first_chunk).ok());
  }
  const ProgressReply expected_progress{first_chunk.entries.load(), first_chunk.pct.load()};
  ASSERT_GT(expected_progress.entries, 0u);
  ASSERT_GT(expected_progress.pct, 0u);
  EnumeratedFiles listed = enumerated_files(ENTRIES_PER_CHUNK + 1);
  ASSERT_GT(listed.outputs.size(), 1u);
  options.serve.heartbeat = 50ms;  // many beats in the wait, however loaded the machine is
  drive_c = [&] {
    VolumeHandle volume;
    volume.reader = std::make_unique<FailingFrom>(make_memory_volume(image), mft_start + MFT_CHUNK_BYTES, 700ms);
    volume.journal = std::make_unique<EnumeratingJournal>(listed.outputs, 0xAB, 4096);
    return volume;
  };
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'c'}));
  std::vector<size_t> chunk_sizes;
  size_t at_first_chunk = 0;
  ScanMap got;
  for (;;) {
    auto reply = read_reply_frame(*stream);
    ASSERT_TRUE(reply.ok()) << reply.error();
    if (auto* p = std::get_if<ProgressReply>(&*reply)) {
      EXPECT_TRUE(chunk_sizes.empty()) << "no progress after the first chunk";
      if (*p == expected_progress) ++at_first_chunk;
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
  EXPECT_GE(at_first_chunk, 2u) << "one every 50 ms of the 700 ms the failing read takes";
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{ENTRIES_PER_CHUNK, 1}));
  EXPECT_EQ(got, listed.expected);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(opened_letters_, "c");
  }
  EXPECT_EQ(platform->lines_written(),
            (std::vector<std::string>{"[svc c:] MFT scan failed (read at " + std::to_string(mft_start + MFT_CHUNK_BYTES) +
                                      " failed (Win32 error 30)); trying USN enumeration\n"}));

  // The connection serves further requests: an invalid drive, a missing one.
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'1'}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "invalid drive");
  ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'Q'}));
  EXPECT_EQ(std::get<ErrorReply>(*read_reply_frame(*stream)).message, "Could not open volume Q: (Win32 error 2).");
}

TEST_F(ServerTest, ShortScanSendsNoProgressAndEmptyScanOnlyDone) {
  struct Case {
    const char* name;
    std::string image;  // the volume's bytes
    std::string method;
  };
  const std::vector<Case> cases = {
      {"a small $MFT", ntfs_volume(3), "MFT"},
      {"no NTFS, an enumeration without records", std::string(8192, '\0'), "USN"},
  };
  // Shorter than the heartbeat's period, however loaded the machine is.
  options.serve.heartbeat = std::chrono::minutes(1);
  const Case* current = nullptr;
  drive_c = [&] {
    return VolumeHandle{make_memory_volume(current->image), std::make_unique<EnumeratingJournal>(
                                                                std::vector<std::string>{}, 1, 2)};
  };
  start();
  auto stream = client();
  ASSERT_TRUE(stream);
  for (const Case& c : cases) {
    current = &c;
    VolumeHandle own{make_memory_volume(c.image), make_absent_journal()};
    ScanProgress unused;
    Result<ScanMap> read = read_mft(own, unused);
    const ScanMap expected = read ? *read : ScanMap{};
    for (int i = 0; i < 2; ++i) {  // two scans in a row on one connection
      ASSERT_TRUE(write_request_frame(*stream, ScanRequest{U'C'}));
      ScanMap got;
      for (;;) {
        auto reply = read_reply_frame(*stream);
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
        ASSERT_FALSE(std::holds_alternative<ProgressReply>(*reply)) << c.name;
        if (auto* e = std::get_if<EntriesReply>(&*reply)) {
          EXPECT_FALSE(expected.empty()) << c.name << ": an Entries of nothing";
          for (auto& [frn, rec] : e->entries) got[frn] = rec;
          continue;
        }
        EXPECT_EQ(std::get<ScanDoneReply>(*reply), (ScanDoneReply{JournalPosition{1, 2}, c.method})) << c.name;
        break;
      }
      EXPECT_EQ(got, expected) << c.name;
    }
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
  options.serves_peer = [&seen](uint32_t uid) {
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

// A connection that the server has closed: its next read ends the stream (or
// fails as broken) well within the bound.
void expect_closed_by_server(ByteStream& stream, const std::string& what) {
  stream.set_read_bound(std::chrono::minutes(1));
  char byte;
  StreamIo io = stream.read_some(&byte, 1);
  EXPECT_FALSE(io.stalled) << what << ": the server kept the connection open";
  EXPECT_TRUE(io.bytes == 0 || io.failed()) << what << ": the server answered";
}

TEST_F(ServerTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  struct Case {
    const char* name;
    size_t total, per_uid;
    size_t served;  // connections of this process's uid that are served
  };
  for (const Case& c : {Case{"cap in all", 3, 10, 3}, Case{"cap per uid", 10, 2, 2}}) {
    options.max_connections = c.total;
    options.max_connections_per_uid = c.per_uid;
    start();
    std::vector<std::unique_ptr<ByteStream>> held;
    for (size_t i = 0; i < c.served; ++i) {
      auto stream = connect_helper(endpoint());
      ASSERT_TRUE(stream.ok()) << c.name << " #" << i << ": " << stream.error();
      held.push_back(std::move(*stream));
    }
    auto refused = connect_helper_socket(endpoint());
    ASSERT_TRUE(refused.ok()) << refused.error();
    expect_closed_by_server(**refused, c.name);
    EXPECT_EQ(server_->active_connections(), c.served) << c.name;

    // A slot given back is taken again.
    held.pop_back();
    std::unique_ptr<ByteStream> again;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!again && std::chrono::steady_clock::now() < give_up) {
      auto stream = connect_helper(endpoint());
      if (stream) again = std::move(*stream);
      else std::this_thread::sleep_for(10ms);  // until the server has seen the close
    }
    EXPECT_TRUE(again) << c.name << ": the freed slot was not served";
    held.clear();
    again.reset();
    server_->close();
    thread_.join();
    server_.reset();
  }
}

TEST_F(ServerTest, ClientThatSendsNoRequestInTimeIsDropped) {
  options.request_idle = std::chrono::milliseconds(200);
  // The server runs on until TearDown, so a drop may be told after this body
  // has returned: what the hook touches is shared with it, not on this stack.
  struct Drops {
    std::promise<uint32_t> first;
    std::atomic<int> count{0};
  };
  auto drops = std::make_shared<Drops>();
  std::future<uint32_t> dropped = drops->first.get_future();
  options.on_idle_drop = [drops](uint32_t uid, std::chrono::steady_clock::duration) {
    if (drops->count.fetch_add(1) == 0) drops->first.set_value(uid);
  };
  start();
  // One client says nothing at all, one stops inside the length of its frame.
  auto silent = connect_helper_socket(endpoint());
  ASSERT_TRUE(silent.ok()) << silent.error();
  ASSERT_EQ(dropped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(dropped.get(), geteuid());
  expect_closed_by_server(**silent, "silent client");

  auto halting = connect_helper_socket(endpoint());
  ASSERT_TRUE(halting.ok()) << halting.error();
  ASSERT_EQ((*halting)->write_some("\x0c\x00", 2).bytes, 2u);
  expect_closed_by_server(**halting, "client halting mid-frame");

  // A client that keeps talking is served for as long as it likes.
  auto stream = client();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_request_frame(*stream, HandshakeRequest{}));
  EXPECT_TRUE(read_reply_frame(*stream).ok());
}

// The bound is for the whole request: a client that sends one byte well within
// every single wait, but never a whole request, is closed at the bound.
TEST_F(ServerTest, ClientThatTricklesARequestIsDroppedAtTheBound) {
  options.request_idle = std::chrono::milliseconds(800);
  // How long the dropped read had waited, as the server's own timer counts it.
  auto dropped = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto drop = dropped->get_future();
  options.on_idle_drop = [dropped, told](uint32_t, std::chrono::steady_clock::duration waited) {
    if (!told->exchange(true)) dropped->set_value(waited);
  };
  start();
  const auto started = std::chrono::steady_clock::now();
  auto trickling = connect_helper_socket(endpoint());
  ASSERT_TRUE(trickling.ok()) << trickling.error();
  // The length of the largest request, then its payload a byte at a time.
  char length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(MAX_REQUEST_FRAME_BYTES >> (8 * i));
  ASSERT_EQ((*trickling)->write_some(length, 4).bytes, 4u);
  size_t sent = 0;
  while (drop.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20) && sent + 1 < MAX_REQUEST_FRAME_BYTES) {
    if ((*trickling)->write_some("\0", 1).bytes != 1) break;
    ++sent;
  }
  // A write that failed saw the close, which comes after the drop is told.
  ASSERT_EQ(drop.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "still open after " << sent << " bytes sent one by one";
  // The bytes kept coming well within every single wait, so only the bound
  // for the whole request can have ended it: not before it, by its own clock.
  const auto waited = drop.get();
  EXPECT_GE(waited, options.request_idle)
      << std::chrono::duration<double, std::milli>(waited).count() << " ms after " << sent << " bytes";
  EXPECT_GT(sent, 1u) << "the bytes did not keep coming";
  expect_closed_by_server(**trickling, "trickling client");
}

// A client that asks for a Scan and never reads the reply: once the reply can
// no longer be written within the bound, the connection ends and its slot is
// served to the next client.
TEST_F(ServerTest, ClientThatNeverReadsItsRepliesGivesUpItsSlot) {
  options.reply_write_bound = std::chrono::milliseconds(200);
  options.max_connections_per_uid = 1;
  // One chunk of entries far larger than what a socket holds unread.
  EnumeratedFiles listed = enumerated_files(20'000);
  drive_c = [&] {
    VolumeHandle volume;
    volume.reader = make_memory_volume(std::string(4096, '\0'));
    volume.journal = std::make_unique<EnumeratingJournal>(listed.outputs, 0xAB, 4096);
    return volume;
  };
  start();
  auto deaf = client();
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(write_request_frame(*deaf, ScanRequest{U'c'}));
  EXPECT_TRUE(testing::wait_until([&] { return server_->active_connections() == 0; }))
      << "the client that reads nothing still holds its slot";
  auto next = client();
  ASSERT_TRUE(next);
  ASSERT_TRUE(write_request_frame(*next, HandshakeRequest{}));
  EXPECT_TRUE(read_reply_frame(*next).ok()) << "the freed slot is served";
}

TEST_F(ServerTest, RequestLongerThanTheLargestRequestIsRefusedUnread) {
  start();
  struct Case {
    const char* name;
    uint32_t length;
  };
  for (const Case& c : {Case{"one byte over the largest request", MAX_REQUEST_FRAME_BYTES + 1},
                        Case{"the largest reply frame", MAX_FRAME_BYTES}}) {
    auto stream = connect_helper_socket(endpoint());
    ASSERT_TRUE(stream.ok()) << stream.error();
    char length[4];
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(c.length >> (8 * i));
    ASSERT_EQ((*stream)->write_some(length, 4).bytes, 4u);
    expect_closed_by_server(**stream, c.name);
  }
  // The largest request itself is read: a ScanFolder of the longest path.
  auto stream = client();
  ASSERT_TRUE(stream);
  const ScanFolderRequest longest{"/" + std::string(MAX_LOCATION_PATH_BYTES - 1, 'a')};
  ASSERT_EQ(encode_request(longest).size(), MAX_REQUEST_FRAME_BYTES);
  ASSERT_TRUE(write_request_frame(*stream, longest));
  auto reply = read_reply_frame(*stream);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(std::get<ErrorReply>(*reply).message, longest.path + " is not a canonical folder path");
  // And a Watch with a 4-byte drive character fits.
  ASSERT_LE(encode_request(WatchRequest{U'\U0001F600', 1, 2}).size(), MAX_REQUEST_FRAME_BYTES);
}

// The helper's group read from the group database for each question, with
// accounts made for the test: membership through the member list and through
// the primary group, a change seen at once, and the accounts never served.
TEST(HelperPeers, RootAndMembersOfTheGroupOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "making accounts and groups needs root";
  const std::string user = "vlk-peer-a", group = "vlk-peer-grp";
  std::string why;
  std::optional<testing::LocalUser> account = testing::ensure_local_user(user, why);
  ASSERT_TRUE(account) << why;
  ASSERT_EQ(testing::ensure_local_group(group), "");
  ASSERT_EQ(testing::set_group_member(user, group, false), "");
  std::vector<char> buf(65536);
  struct group primary {};
  struct group* found = nullptr;
  ASSERT_EQ(getgrgid_r(account->gid, &primary, buf.data(), buf.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const std::string primary_name = found->gr_name;

  struct Case {
    const char* name;
    uint32_t uid;
    std::string group;
    bool allowed;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(helper_peer_allowed(LinuxUserEnvironment(), c.uid, c.group), c.allowed) << c.name;
    }
  };
  check({
      {"root", 0, group, true},
      {"root without the group", 0, "vlk-no-such-group", true},
      {"an account outside the group", account->uid, group, false},
      {"an account whose primary group it is", account->uid, primary_name, true},
      {"a group that does not exist", account->uid, "vlk-no-such-group", false},
      {"daemon, outside the helper's group", 1, group, false},
      {"the overflow uid", 65534, primary_name, false},
      {"no account", 3'999'999'999u, group, false},
  });
  ASSERT_EQ(testing::set_group_member(user, group, true), "");
  check({{"added to the member list, no new login", account->uid, group, true}});
  ASSERT_EQ(testing::set_group_member(user, group, false), "");
  check({{"taken out again", account->uid, group, false}});
}

}  // namespace
}  // namespace vorlisk
