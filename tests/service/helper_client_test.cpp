// The client side of the helper connection against a small in-test server that
// speaks the protocol over a real Unix socket, and the scan conversation against
// scripted replies.
#include "platform/helper_connection.h"
#include "service/helper_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "scan/drive_scan.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/uniform_lister.h"

namespace vorlisk {
namespace {

using testing::MemoryStream;

// Serves one client for one test. The constructor listens on the calling thread and only then
// starts the thread that accepts, so a client may connect as soon as the constructor returns.
// Exactly one connection is accepted, so a test that connects again needs another server.
class HelperServer {
 public:
  // Listens at a fresh socket path; `script` runs on the server thread with the
  // accepted connection (after which the connection is closed).
  explicit HelperServer(std::function<void(ByteStream&)> script) {
    path_ = dir_.file("helper.sock");
    Result<HelperListener> listener = HelperListener::listen(path_);
    EXPECT_TRUE(listener.ok()) << listener.error();
    thread_ = std::thread([l = std::move(*listener), script]() mutable {
      Result<HelperListener::Accepted> conn = l.accept();
      if (conn) script(*conn->stream);
    });
  }
  ~HelperServer() {
    // Waits for the script to return while the socket's folder still exists, since the members are
    // destroyed after this body. It also means that whatever a script wrote through a reference
    // can be read once the server is gone.
    thread_.join();
  }
  // Server and client are the same process, so the peer's uid matches the required one unless a
  // test changes the returned copy.
  HelperEndpoint endpoint() const { return HelperEndpoint{path_, static_cast<uint32_t>(getuid())}; }

 private:
  testing::TempDir dir_;
  std::string path_;
  std::thread thread_;
};

// Reads the client's handshake request, then answers with `reply` frames.
std::function<void(ByteStream&)> answer_handshake(std::vector<std::string> payloads) {
  // The payloads are captured by value because the returned function runs on the server thread,
  // after this call's argument is gone.
  return [payloads](ByteStream& s) {
    Result<HelperRequest> r = read_request_frame(s);
    EXPECT_TRUE(r.ok() && std::holds_alternative<HandshakeRequest>(*r));
    for (const std::string& p : payloads) {
      std::string frame;
      uint32_t n = static_cast<uint32_t>(p.size());
      // The length goes first as four bytes, lowest byte first: a payload of 300 bytes starts with
      // 2C 01 00 00.
      for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(n >> (8 * i)));
      frame += p;
      size_t off = 0;
      // One write may take only part of the frame, so the loop goes on from the first byte not yet
      // sent.
      while (off < frame.size()) {
        StreamIo io = s.write_some(frame.data() + off, frame.size() - off);
        if (io.failed()) return;
        off += io.bytes;
      }
    }
  };
}

TEST(HelperClient, HandshakeOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // frame payloads
    std::string expected_error;        // empty: the connection is answered
  };
  // The version must match exactly: 2 and 4 are both refused, with the same advice. With no
  // replies the script returns after reading the request, the connection closes, and the client's
  // read of the frame comes up short.
  const std::vector<Case> cases = {
      {"protocol 3", {encode_reply(HandshakeReply{3, "0.9.31"})}, ""},
      {"protocol 2",
       {encode_reply(HandshakeReply{2, "0.9.31"})},
       "helper service speaks protocol 2, app needs 3 — update the helper service"},
      {"protocol 4",
       {encode_reply(HandshakeReply{4, "1.0"})},
       "helper service speaks protocol 4, app needs 3 — update the helper service"},
      {"a progress reply", {encode_reply(ProgressReply{1, 2})}, "unexpected handshake reply"},
      {"no reply at all", {}, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    HelperServer server(answer_handshake(c.replies));
    Result<std::unique_ptr<ByteStream>> stream = connect_helper(server.endpoint());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error();
    } else {
      ASSERT_FALSE(stream.ok()) << c.name;
      EXPECT_EQ(stream.error(), c.expected_error) << c.name;
    }
  }
}

TEST(HelperClient, MalformedFramesFailTheHandshake) {
  // Sends the bytes exactly as given, with no length put in front, so that a case can announce a
  // length that its payload does not have.
  auto raw = [](std::string bytes) {
    return [bytes](ByteStream& s) {
      (void)read_request_frame(s);
      (void)s.write_some(bytes.data(), bytes.size());
    };
  };
  {
    // Read lowest byte first this is 0x04000001, or 67108865, one more than 64 MiB. No payload
    // follows, so the error comes from the length alone. The explicit size 4 keeps the zero bytes,
    // at which a plain literal would end.
    HelperServer server(raw(std::string("\x01\x00\x00\x04", 4)));
    EXPECT_EQ(connect_helper(server.endpoint()).error(), "oversized frame (67108865 bytes)");
  }
  {
    std::string full = encode_reply(HandshakeReply{});
    // The header announces 0x16, or 22 bytes, but only 10 follow before the connection closes.
    std::string frame = std::string("\x16\x00\x00\x00", 4) + full.substr(0, 10);  // cut mid-frame
    HelperServer server(raw(frame));
    EXPECT_EQ(connect_helper(server.endpoint()).error(), "failed to fill whole buffer");
  }
}

TEST(HelperClient, PeerOfAnotherUserIsNotTrusted) {
  // Declared outside the block so that it outlives the server. The server's destructor joins the
  // thread at the end of the block, so the check after it reads the final value without a lock.
  bool request_seen = false;
  {
    HelperServer server([&](ByteStream& s) { request_seen = read_request_frame(s).ok(); });
    HelperEndpoint ep = server.endpoint();
    // One above the real uid, so the peer cannot match. The expected message names both, the
    // actual one first.
    ep.required_peer_uid = ep.required_peer_uid + 1;
    Result<std::unique_ptr<ByteStream>> stream = connect_helper(ep);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "helper service not reachable: helper socket peer runs as uid " +
                                  std::to_string(getuid()) + " (expected " + std::to_string(ep.required_peer_uid) +
                                  ")");
  }
  EXPECT_FALSE(request_seen) << "nothing may be sent to an untrusted peer";
}

TEST(HelperClient, MissingSocketIsNotReachable) {
  Result<std::unique_ptr<ByteStream>> stream =
      connect_helper(HelperEndpoint{"/tmp/vorlisk-no-such-dir/helper.sock", 0});
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "helper service not reachable: No such file or directory (os error 2)");
}

TEST(HelperClient, FullScanOverTheSocket) {
  HelperServer server([](ByteStream& s) {
    ASSERT_TRUE(read_request_frame(s).ok());
    ASSERT_TRUE(write_reply_frame(s, HandshakeReply{}).ok());
    Result<HelperRequest> scan = read_request_frame(s);
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(std::get<ScanRequest>(*scan).drive, U'D');
    ASSERT_TRUE(write_reply_frame(s, ProgressReply{10, 40}).ok());
    EntriesReply first, second;
    // Frns 100 to 69,999 make 69,900 entries. The second reply repeats Frn 100 under another name,
    // so it must replace that entry and not add one.
    for (Frn f = 100; f < 70'000; ++f) first.entries.push_back({f, ScanRecord{5, "f" + std::to_string(f), false, f, f, 1}});
    second.entries.push_back({100, ScanRecord{5, "renamed", true, 0, 0, 0}});
    ASSERT_TRUE(write_reply_frame(s, first).ok());
    ASSERT_TRUE(write_reply_frame(s, second).ok());
    ASSERT_TRUE(write_reply_frame(s, ScanDoneReply{JournalPosition{77, 88}, "USN"}).ok());
  });
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(server.endpoint());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ScanProgress progress;
  Result<HelperScan> scan = run_helper_scan(**stream, 'D', progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->entries.size(), 69'900u);
  EXPECT_EQ(scan->entries.at(100).name, "renamed");
  EXPECT_EQ(scan->method, "USN");
  EXPECT_EQ(scan->journal, (JournalPosition{77, 88}));
  // The final count is that of the distinct entries: neither the 10 in the Progress reply nor the
  // 69,901 records that were sent.
  EXPECT_EQ(progress.entries.load(), 69'900u);
  EXPECT_EQ(progress.pct.load(), 255);
  EXPECT_EQ(progress.phase.load(), 1);
}

TEST(HelperClient, ScanConversationOutcomes) {
  struct Case {
    const char* name;
    std::vector<HelperReply> replies;
    std::string expected;  // the method label, or the error text
    bool ok;
  };
  // Only the exact labels MFT and USN come through as they are; any other label tried here, even
  // lower-case mft, is reported as SVC. For the failing cases the expected text is the error, and
  // a Progress reply ahead of it does not end the conversation.
  const std::vector<Case> cases = {
      {"MFT kept", {ScanDoneReply{std::nullopt, "MFT"}}, "MFT", true},
      {"USN kept", {ScanDoneReply{std::nullopt, "USN"}}, "USN", true},
      {"SVC", {ScanDoneReply{std::nullopt, "SVC"}}, "SVC", true},
      {"WALK becomes SVC", {ScanDoneReply{std::nullopt, "WALK"}}, "SVC", true},
      {"lower-case mft becomes SVC", {ScanDoneReply{std::nullopt, "mft"}}, "SVC", true},
      {"error reply", {ProgressReply{1, 1}, ErrorReply{"invalid drive"}}, "invalid drive", false},
      {"changes mid-scan", {ChangesReply{{}, 1}}, "unexpected reply mid-scan", false},
      {"handshake mid-scan", {HandshakeReply{}}, "unexpected reply mid-scan", false},
      {"stream ends", {ProgressReply{1, 1}}, "failed to fill whole buffer", false},
  };
  for (const Case& c : cases) {
    MemoryStream stream;
    // All replies are queued before the scan starts. Where none of them ends the conversation, the
    // client runs out of input, which gives the short-read error of the last case.
    for (const HelperReply& r : c.replies) stream.add_reply(r);
    ScanProgress progress;
    Result<HelperScan> scan = run_helper_scan(stream, 'c', progress);
    // The request is a length of 5, the four bytes 01 00 00 00, and the drive as the single byte
    // 63, a lower-case c sent as it was given. Failing cases are checked too, so an error must not
    // cause anything more to be sent.
    EXPECT_EQ(testing::hex(stream.output), "05 00 00 00 01 00 00 00 63") << c.name;
    ASSERT_EQ(scan.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? scan->method : scan.error(), c.expected) << c.name;
  }
}

// A helper that answers the handshake, reads the Scan, sends the first half of a
// Progress frame and says nothing more until the client has gone (or a minute
// has passed, so a client that never gives up fails the test instead of hanging
// it).
void stop_mid_frame(ByteStream& s) {
  ASSERT_TRUE(read_request_frame(s).ok());
  ASSERT_TRUE(write_reply_frame(s, HandshakeReply{}).ok());
  ASSERT_TRUE(read_request_frame(s).ok());
  // The header announces 0x0D, or 13 bytes, and only 6 follow, so the client is left waiting
  // inside a frame.
  std::string half = std::string("\x0D\x00\x00\x00", 4) + encode_reply(ProgressReply{1, 2}).substr(0, 6);
  ASSERT_EQ(s.write_some(half.data(), half.size()).bytes, half.size());
  s.set_read_bound(std::chrono::minutes(1));
  char byte;
  (void)s.read_some(&byte, 1);
}

TEST(HelperClient, HelperThatStopsMidFrameEndsTheScan) {
  // Declared before the stream, so the stream is destroyed first. That closes the connection and
  // ends the script's last read; in the other order the join would wait out the script's minute.
  HelperServer server(stop_mid_frame);
  HelperEndpoint endpoint = server.endpoint();
  // Must be set before connecting, as the connection is made from this endpoint. It is far below
  // the server's one minute, so the client is the side that gives up.
  endpoint.reply_stall = std::chrono::milliseconds(200);
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(endpoint);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ScanProgress progress;
  Result<HelperScan> scan = run_helper_scan(**stream, 'C', progress);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "Connection timed out (os error 110)");
}

TEST(HelperClient, ScanThroughAStalledHelperFallsBackToTheWalk) {
  HelperServer server(stop_mid_frame);
  HelperEndpoint endpoint = server.endpoint();
  endpoint.reply_stall = std::chrono::milliseconds(200);
  // The volume is refused, the helper is the stalled server, and the walk finds
  // one file.
  struct Refusing final : testing::TestVolumes {
    Refusing() : TestVolumes(testing::default_test_settings()) {}
    // No volume and an access-denied code: this refusal is what sends the scan on to the helper,
    // and its text comes first in the logged line.
    VolumeOpenOutcome open_volume(char32_t) const override { return {std::nullopt, SYS_ERROR_ACCESS_DENIED}; }
  };
  struct Silent final : LinuxHelperConnection {
    explicit Silent(HelperEndpoint e) : endpoint(std::move(e)) {}
    HelperEndpoint helper_endpoint() const override { return endpoint; }
    HelperEndpoint endpoint;
  };
  auto platform = std::make_shared<testing::TestPlatform>(
      PlatformSeams{.volumes = std::make_shared<Refusing>(), .helper = std::make_shared<Silent>(endpoint)});
  testing::UniformLister walked;
  walked.files = {"walked"};
  // The platform gets a plain pointer, so the lister has to live until the scan is over.
  platform->lister = &walked;
  auto lines = std::make_shared<testing::LineList>();
  platform->sink = lines;
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('C', progress, scan_environment(platform));
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "WALK");
  // Both failures are reported in one line, the volume's and then the helper's, while the scan
  // itself succeeds with the walk's result.
  EXPECT_EQ(lines->lines(),
            (std::vector<std::string>{"[C:] Access denied opening volume C: — administrator rights are required.; "
                                      "Connection timed out (os error 110) — falling back to directory walk (no admin "
                                      "needed)\n"}));
}

TEST(HelperClient, WatchWaitsForAFrameButNotInsideOne) {
  const auto bound = std::chrono::milliseconds(200);
  HelperServer server([bound](ByteStream& s) {
    ASSERT_TRUE(read_request_frame(s).ok());
    ASSERT_TRUE(write_reply_frame(s, HandshakeReply{}).ok());
    ASSERT_TRUE(read_request_frame(s).ok());
    // A journal read that waits a while for records, then its Changes.
    std::this_thread::sleep_for(bound * 3);
    ASSERT_TRUE(write_reply_frame(s, ChangesReply{{}, 77}).ok());
    // The header announces 0x14, or 20 bytes, and 2 follow. From here the client is inside a
    // frame, where the 200 ms bound does apply.
    std::string half = std::string("\x14\x00\x00\x00\x04\x00", 6);
    ASSERT_EQ(s.write_some(half.data(), half.size()).bytes, half.size());
    s.set_read_bound(std::chrono::minutes(1));
    char byte;
    (void)s.read_some(&byte, 1);
  });
  HelperEndpoint endpoint = server.endpoint();
  endpoint.reply_stall = bound;
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(endpoint);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Sends the second request that the script waits for; without it the server would not get as far
  // as its Changes.
  ASSERT_TRUE(start_helper_watch(**stream, 'C', 1, 2));
  Result<ChangesReply> first = read_watch_changes(**stream);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->next_usn, 77u);
  Result<ChangesReply> cut = read_watch_changes(**stream);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "Connection timed out (os error 110)");
}

}  // namespace
}  // namespace vorlisk
