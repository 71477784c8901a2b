// Byte-exact frames of the helper protocol, round trips, and the decoder's
// refusals of malformed payloads and frames.
#include "service/pipe_protocol.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/memory_stream.h"

namespace vorlisk {
namespace {

using testing::hex;
using testing::MemoryStream;

// Pins the helper protocol at three levels: exact bytes on the wire, messages that survive
// encoding and decoding, and input that must be refused. Byte strings are written as spaced hex,
// which unhex turns into raw payloads and hex turns back for comparison. Frame tests run over
// MemoryStream, whose end_io and write_failure set what happens when its bytes run out or a write
// fails. Its consumed() shows how far a reader went, which is how the tests tell a refusal made on
// the length alone from one made after reading the payload.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string zeros(size_t n) {
  std::string out;
  // Each byte brings its own leading space, so the result can be appended straight after other hex
  // text.
  for (size_t i = 0; i < n; ++i) out += " 00";
  return out;
}

std::string frame_of(const std::variant<HelperRequest, HelperReply>& message) {
  MemoryStream stream;
  // The variant only picks the writer: requests and replies number their kinds separately, so the
  // same index means different messages in each direction.
  Status s = std::holds_alternative<HelperRequest>(message)
                 ? write_request_frame(stream, std::get<HelperRequest>(message))
                 : write_reply_frame(stream, std::get<HelperReply>(message));
  EXPECT_TRUE(s.ok());
  return stream.output;
}

ScanEntry entry(Frn frn, Frn parent, std::string name, bool dir, uint64_t size, uint64_t alloc, int64_t mtime) {
  return ScanEntry{frn, ScanRecord{parent, std::move(name), dir, size, alloc, mtime}};
}

TEST(PipeProtocol, FramesAreByteExact) {
  struct Case {
    const char* name;
    std::variant<HelperRequest, HelperReply> message;
    std::string frame_hex;
  };
  // A frame is a four-byte length that does not count itself, then a four-byte kind and the
  // fields, all low byte first. The scan of C has length 5: four bytes of kind and one of drive
  // letter. The entry row comes to 0x42 = 66: 4 kind, 8 count, 16 for the two ids, 8 + 5 for the
  // name, 1 flags and 24 for size, allocation and time. The handshake reply uses its default
  // values, so changing those defaults changes this row.
  const std::vector<Case> cases = {
      {"handshake request", HelperRequest{HandshakeRequest{1}}, "08 00 00 00 00 00 00 00 01 00 00 00"},
      {"scan of C", HelperRequest{ScanRequest{U'C'}}, "05 00 00 00 01 00 00 00 43"},
      {"watch of C", HelperRequest{WatchRequest{U'C', 0x0102030405060708, 42}},
       "15 00 00 00 02 00 00 00 43 08 07 06 05 04 03 02 01 2A 00 00 00 00 00 00 00"},
      {"scan of the folder /a", HelperRequest{ScanFolderRequest{"/a"}},
       "0E 00 00 00 03 00 00 00 02 00 00 00 00 00 00 00 2F 61"},
      {"feed of the folder /a", HelperRequest{FeedFolderRequest{"/a"}},
       "0E 00 00 00 04 00 00 00 02 00 00 00 00 00 00 00 2F 61"},
      {"handshake reply", HelperReply{HandshakeReply{}},
       "16 00 00 00 00 00 00 00 03 00 00 00 06 00 00 00 00 00 00 00 30 2E 39 2E 33 31"},
      {"progress 1000 at 37%", HelperReply{ProgressReply{1000, 37}},
       "0D 00 00 00 01 00 00 00 E8 03 00 00 00 00 00 00 25"},
      {"error invalid drive", HelperReply{ErrorReply{"invalid drive"}},
       "19 00 00 00 05 00 00 00 0D 00 00 00 00 00 00 00 69 6E 76 61 6C 69 64 20 64 72 69 76 65"},
      {"scan done without journal", HelperReply{ScanDoneReply{std::nullopt, "USN"}},
       "18 00 00 00 03 00 00 00 00 03 00 00 00 00 00 00 00 55 53 4E 00 00 00 00 00 00 00 00"},
      {"scan done with journal", HelperReply{ScanDoneReply{JournalPosition{7, 9}, "MFT"}},
       "28 00 00 00 03 00 00 00 01 07 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
       "4D 46 54 00 00 00 00 00 00 00 00"},
      {"a folder's scan done with its own 4096 bytes", HelperReply{ScanDoneReply{std::nullopt, "EXT4", 4096}},
       "19 00 00 00 03 00 00 00 00 04 00 00 00 00 00 00 00 45 58 54 34 00 10 00 00 00 00 00 00"},
      {"no changes, next USN 123456", HelperReply{ChangesReply{{}, 123456}},
       "14 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 40 E2 01 00 00 00 00 00"},
      {"one entry with a 5-byte name", HelperReply{EntriesReply{{entry(0x64, 5, "a.txt", false, 3, 4096, -2)}}},
       "42 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 "
       "05 00 00 00 00 00 00 00 61 2E 74 78 74 00 03 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
       "FE FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(frame_of(c.message)), c.frame_hex) << c.name;
}

TEST(PipeProtocol, EveryMessageDecodesToItself) {
  // The drives cover one, two and four byte UTF-8 forms, and the watch position takes the largest
  // 64-bit value.
  const std::vector<HelperRequest> requests = {HandshakeRequest{1}, ScanRequest{U'd'},
                                               WatchRequest{U'\u00e9', 1, ~uint64_t{0}}, ScanRequest{U'\U0001F600'},
                                               ScanFolderRequest{"/srv/ünï"}, FeedFolderRequest{"/srv/ünï"}};
  for (const HelperRequest& r : requests) {
    Result<HelperRequest> back = decode_request(encode_request(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r) << "request variant " << r.index();
  }
  // Holds the extremes a narrower or unsigned field would lose, such as INT64_MIN as a time, along
  // with an empty error text and each kind of journal change, with and without its optional
  // trailing values.
  const std::vector<HelperReply> replies = {
      HandshakeReply{2, "x"},
      ProgressReply{~uint64_t{0}, 255},
      EntriesReply{{entry(100, 5, "dir", true, 0, 0, 0), entry(101, 100, "ünï", false, 1, 2, INT64_MIN)}},
      ScanDoneReply{JournalPosition{1, 2}, "SVC"},
      ScanDoneReply{std::nullopt, "EXT4", ~uint64_t{0}},
      ChangesReply{{JournalDelete{3}, JournalUpsert{4, 5, "n", true, 0, 0}, JournalModified{6, 7, 8},
                    JournalUpsert{9, 5, "f", false, 10, 11, 4096, 77}, JournalModified{12, 13, 14, 8192, 78, true}},
                   99},
      ErrorReply{""},
  };
  for (const HelperReply& r : replies) {
    Result<HelperReply> back = decode_reply(encode_reply(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r) << "reply variant " << r.index();
  }
}

// A scan-done reply of an earlier helper ends at its method: it decodes, with
// none of the location's own bytes.
TEST(PipeProtocol, AnEarlierHelpersScanDoneDecodes) {
  // Keeps the kind (4), the absent journal's tag (1), the method's length (8) and "EXT4" (4), 17
  // bytes of 25. The eight bytes cut off are the 4096, which must then read as 0.
  const std::string earlier = encode_reply(ScanDoneReply{std::nullopt, "EXT4", 4096}).substr(0, 4 + 1 + 8 + 4);
  Result<HelperReply> back = decode_reply(earlier);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (HelperReply{ScanDoneReply{std::nullopt, "EXT4", 0}}));
}

TEST(PipeProtocol, MalformedPayloadsAreRefused) {
  // One entry up to its name: reply kind 2, count 1, id 0x64, parent 5. The rows add the name
  // length, name, flags and numbers.
  const std::string entry_prefix = "02 00 00 00 01 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 ";
  struct Case {
    const char* name;
    bool request;
    std::string payload_hex;
  };
  // Request index 3 is a known kind and fails because its path is missing, while index 5 has room
  // for an empty path and fails as an unknown kind. Counts and lengths far beyond the payload must
  // be refused and not believed. The drive rows break UTF-8 in different ways: E2 82 is two bytes
  // of a three-byte character, and ED A0 80 would be the surrogate U+D800.
  const std::vector<Case> cases = {
      {"empty payload", false, ""},
      {"three bytes", false, "01 00 00"},
      {"reply index 6", false, "06 00 00 00"},
      {"request index 3", true, "03 00 00 00"},
      {"request index 5", true, "05 00 00 00 00 00 00 00 00 00 00 00"},
      {"feed path longer than the bytes left", true, "04 00 00 00 FF FF FF FF 00 00 00 00 2F"},
      {"an unknown entry flags bit", false, entry_prefix + "01 00 00 00 00 00 00 00 61 08" + zeros(24)},
      {"name longer than the bytes left", false, entry_prefix + "FF 00 00 00 00 00 00 00 61"},
      {"entry count far beyond the bytes", false, "02 00 00 00 FF FF FF FF FF FF FF 7F 00"},
      {"change count far beyond the bytes", false, "04 00 00 00 00 00 00 00 00 00 00 01"},
      {"journal tag 2", false, "03 00 00 00 02 00 00 00 00 00 00 00 00"},
      {"journal change variant 3", false, "04 00 00 00 01 00 00 00 00 00 00 00 03 00 00 00"},
      {"invalid UTF-8 in a message", false, "05 00 00 00 01 00 00 00 00 00 00 00 FF"},
      {"drive lead byte 80", true, "01 00 00 00 80"},
      {"drive lead byte C0 (overlong)", true, "01 00 00 00 C0 80"},
      {"drive cut short", true, "01 00 00 00 E2 82"},
      {"drive is a surrogate", true, "01 00 00 00 ED A0 80"},
      {"drive missing", true, "01 00 00 00"},
      {"watch cut short", true, "02 00 00 00 43 01 02 03"},
  };
  for (const Case& c : cases) {
    std::string payload = unhex(c.payload_hex);
    bool ok = c.request ? decode_request(payload).ok() : decode_reply(payload).ok();
    EXPECT_FALSE(ok) << c.name;
  }
  // The one broken field of an otherwise complete entry is what fails it.
  std::string good_entry = unhex(entry_prefix + "01 00 00 00 00 00 00 00 61 01" + zeros(24));
  ASSERT_TRUE(decode_reply(good_entry).ok());
  // Three eight-byte numbers end the entry, so the flags byte is the 25th from the end. Only that
  // byte changes from the payload just accepted, and the error must name it, which rules out a
  // refusal for some other reason.
  good_entry[good_entry.size() - 25] = 8;
  EXPECT_NE(decode_reply(good_entry).error().find("entry flags"), std::string::npos);
}

TEST(PipeProtocol, BytesAfterAMessageAreIgnored) {
  Result<HelperReply> r = decode_reply(encode_reply(ProgressReply{5, 6}) + "trailing");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, HelperReply(ProgressReply{5, 6}));
  // FF can never occur in UTF-8, so this decodes only if reading stops after the two bytes of the
  // drive letter.
  Result<HelperRequest> q = decode_request(unhex("01 00 00 00 C3 A9 FF"));
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(std::get<ScanRequest>(*q).drive, U'\u00e9');
}

TEST(PipeProtocol, FrameLengthLimit) {
  // 0x4000000 is accepted (the read then runs out of bytes); one more is refused
  // after the four length bytes, before any payload byte is read.
  MemoryStream at_limit(unhex("00 00 00 04") + "x");
  Result<std::string> a = read_frame(at_limit);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "failed to fill whole buffer");
  // Four length bytes and the lone "x": the length passed the limit and the reader went on to the
  // payload.
  EXPECT_EQ(at_limit.consumed(), 5u);

  // The length is 0x4000001 = 67108865. Sixteen payload bytes are waiting, so a count of 4 shows
  // that the reader stopped by choice and not for lack of data.
  MemoryStream over(unhex("01 00 00 04") + std::string(16, 'x'));
  Result<HelperReply> b = read_reply_frame(over);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "oversized frame (67108865 bytes)");
  EXPECT_EQ(over.consumed(), 4u);
}

TEST(PipeProtocol, RequestFrameLengthLimit) {
  // Requests are short (a folder path at the most): the service reads a length
  // up to the largest request and refuses anything longer, a reply's 64 MiB
  // included, before it reserves or reads a payload byte.
  struct Case {
    const char* name;
    uint32_t length;
    std::string error;
    size_t consumed;
  };
  const std::vector<Case> cases = {
      {"the largest request", MAX_REQUEST_FRAME_BYTES, "request variant 4294967295 is out of range",
       4 + MAX_REQUEST_FRAME_BYTES},
      {"one byte more", MAX_REQUEST_FRAME_BYTES + 1,
       "oversized frame (" + std::to_string(MAX_REQUEST_FRAME_BYTES + 1) + " bytes)", 4},
      {"the largest reply", MAX_FRAME_BYTES, "oversized frame (67108864 bytes)", 4},
  };
  for (const Case& c : cases) {
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(c.length >> (8 * i));
    // Every row gets the same full payload and one byte more. The largest request must leave that
    // "x" unread, and the longer lengths are refused although bytes are there. A payload of FF
    // gives kind 4294967295, an error that can only come after the frame was accepted.
    MemoryStream stream(length + std::string(MAX_REQUEST_FRAME_BYTES, '\xFF') + "x");
    // Reading past the supplied bytes would give this text in place of the expected error.
    stream.end_io = StreamIo{0, false, "Input/output error (os error 5)"};
    Result<HelperRequest> r = read_request_frame(stream);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, so the decoder may add detail after it.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    EXPECT_EQ(stream.consumed(), c.consumed) << c.name;
  }
}

TEST(PipeProtocol, ReadAndWriteFailures) {
  // The length promises 13 bytes and three follow, so the stream ends inside the payload.
  MemoryStream cut(unhex("0D 00 00 00 01 00 00"));
  EXPECT_EQ(read_reply_frame(cut).error(), "failed to fill whole buffer");

  MemoryStream broken(unhex("0D 00"));
  // With the flag true, a failed read counts as the stream's end and gives the short-read message,
  // here inside the length itself. With it false, as in the next case, the system's own text is
  // passed on.
  broken.end_io = StreamIo{0, true, "Connection reset by peer (os error 104)"};
  EXPECT_EQ(read_reply_frame(broken).error(), "failed to fill whole buffer");

  MemoryStream failing;
  failing.end_io = StreamIo{0, false, "Input/output error (os error 5)"};
  EXPECT_EQ(read_request_frame(failing).error(), "Input/output error (os error 5)");

  // A length of 0 is within the limit, but the empty payload has no room for the four-byte kind.
  MemoryStream zero_length(unhex("00 00 00 00"));
  EXPECT_FALSE(read_reply_frame(zero_length).ok());

  MemoryStream stuck;
  // A write that takes no bytes and reports no error must end in failure; simply trying again
  // could loop forever.
  stuck.write_failure = StreamIo{0, false, {}};
  EXPECT_EQ(write_request_frame(stuck, HandshakeRequest{}).error(), "failed to write whole buffer");
  MemoryStream gone;
  // Unlike on the read side, a peer that has gone away keeps the system's error text when writing.
  gone.write_failure = StreamIo{0, true, "Broken pipe (os error 32)"};
  EXPECT_EQ(write_reply_frame(gone, ErrorReply{"x"}).error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace vorlisk
