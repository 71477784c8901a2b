// The helper pipe protocol: what the application and the helper service exchange.
// A frame is a u32 little-endian payload length followed by the payload, exactly
// one HelperRequest or HelperReply in the compact encoding (codec/codec.h): the
// u32 variant index, then the variant's fields. A drive is one character in its
// UTF-8 form. A reader refuses a declared length above MAX_FRAME_BYTES before it
// reserves anything, decodes one message from the start of the payload and
// ignores bytes after it; a decoder never trusts a count beyond the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "common/result.h"
#include "common/version.h"
#include "index/journal_change.h"
#include "index/volume_index.h"
#include "platform/helper_socket.h"
#include "platform/platform_info.h"

namespace vorlisk {

inline constexpr uint32_t HELPER_PROTOCOL_VERSION = 3;
inline constexpr uint32_t MAX_FRAME_BYTES = 0x4000000;
inline constexpr size_t ENTRIES_PER_CHUNK = 65'536;
inline constexpr std::string_view HELPER_VERSION_TEXT = VORLISK_VERSION;  // sent in the handshake reply
// The longest folder path a ScanFolder names, in its text form (a path the
// system can open is at most 4,095 bytes; the text form of bytes that are not
// UTF-8 is longer).
inline constexpr uint32_t MAX_LOCATION_PATH_BYTES = 16'384;
// The largest request payload: a ScanFolder or FeedFolder of the longest path. The service
// refuses a longer request frame before it reserves anything.
inline constexpr uint32_t MAX_REQUEST_FRAME_BYTES = 4 + 8 + MAX_LOCATION_PATH_BYTES;

// Requests, from the application to the service (variant index = wire index).
struct HandshakeRequest {
  uint32_t protocol = HELPER_PROTOCOL_VERSION;
  bool operator==(const HandshakeRequest&) const = default;
};
struct ScanRequest {
  char32_t drive = U'C';
  bool operator==(const ScanRequest&) const = default;
};
struct WatchRequest {
  char32_t drive = U'C';
  uint64_t journal_id = 0;
  uint64_t start_usn = 0;
  bool operator==(const WatchRequest&) const = default;
};
// Reads a folder location of the machine's own file systems (a canonical POSIX
// path, in its text form) from its file system's device, for an account that
// gets only what it could list itself.
struct ScanFolderRequest {
  std::string path;
  bool operator==(const ScanFolderRequest&) const = default;
};
// Follows a folder location (a canonical POSIX path, in its text form) for a
// member of the helper's group: the helper reads the location as that account
// could list it (Progress, Entries, ScanDone), then sends one Changes for each
// read of its file system's change feed that touched what the account may
// see, and an empty Changes after a read that found nothing new. After a
// queue overflow it reads the location again (Entries, ScanDone) and goes on.
// The changes' record numbers are those of the entries the helper sent.
struct FeedFolderRequest {
  std::string path;
  bool operator==(const FeedFolderRequest&) const = default;
};
using HelperRequest = std::variant<HandshakeRequest, ScanRequest, WatchRequest, ScanFolderRequest, FeedFolderRequest>;

// One scan entry: the entry's Frn and its record (the field order of a cache record).
using ScanEntry = std::pair<Frn, ScanRecord>;

// Replies, from the service to the application (variant index = wire index).
struct HandshakeReply {
  uint32_t protocol = HELPER_PROTOCOL_VERSION;
  std::string version{HELPER_VERSION_TEXT};
  bool operator==(const HandshakeReply&) const = default;
};
struct ProgressReply {
  uint64_t entries = 0;
  uint8_t pct = 255;  // 255 while the helper cannot estimate
  bool operator==(const ProgressReply&) const = default;
};
struct EntriesReply {
  std::vector<ScanEntry> entries;  // at most ENTRIES_PER_CHUNK from the real service
  bool operator==(const EntriesReply&) const = default;
};
struct ScanDoneReply {
  std::optional<JournalPosition> journal;  // as read before the scan began
  std::string method;                      // "MFT" or "USN"; "EXT4" or "BTRFS" for a folder
  // The allocated bytes of the location's own folder (a folder's EXT4 read):
  // encoded after the method, where a reply of an earlier helper ends (0 then),
  // and passed over by a decoder that does not know it.
  uint64_t root_alloc_size = 0;
  bool operator==(const ScanDoneReply&) const = default;
};
struct ChangesReply {
  std::vector<JournalChange> changes;
  uint64_t next_usn = 0;
  bool operator==(const ChangesReply&) const = default;
};
struct ErrorReply {
  std::string message;
  bool operator==(const ErrorReply&) const = default;
};
using HelperReply =
    std::variant<HandshakeReply, ProgressReply, EntriesReply, ScanDoneReply, ChangesReply, ErrorReply>;

// Payload encodings (exact size, one buffer) and decodings of one message.
// Decoding errors name what broke ("payload of 2 bytes has no variant index",
// "reply variant 6 is out of range", the decoder's own texts).
std::string encode_request(const HelperRequest& request);
std::string encode_reply(const HelperReply& reply);
Result<HelperRequest> decode_request(std::string_view payload);
Result<HelperReply> decode_reply(std::string_view payload);

// The drive character: its UTF-8 form (1 to 4 bytes, width from the first byte).
// A first byte outside 00-7F, C2-F4, too few bytes or an invalid character marks
// the decoder failed and answers 0.
char32_t decode_drive_char(Decoder& decoder);

// One frame each way. Writes fail with "failed to write whole buffer" when a write
// moves nothing, else the system's text; reads with "oversized frame ({} bytes)"
// for a length above `max_bytes`, "failed to fill whole buffer" at the end of the
// stream or a broken pipe, the system's text (a read bound that passed included),
// or a decoding error.
//
// Every read of a frame keeps to the stream's read bound, except that with
// `FrameStart::waits` the first byte of the frame may take as long as it takes
// (a watch waits for the journal); once a frame has begun, the rest must flow.
enum class FrameStart { bounded, waits };
Status write_frame(ByteStream& stream, std::string_view payload);
Result<std::string> read_frame(ByteStream& stream, uint32_t max_bytes = MAX_FRAME_BYTES,
                               FrameStart start = FrameStart::bounded);

Status write_request_frame(ByteStream& stream, const HelperRequest& request);
Result<HelperReply> read_reply_frame(ByteStream& stream, FrameStart start = FrameStart::bounded);
Status write_reply_frame(ByteStream& stream, const HelperReply& reply);
// Refuses a length above MAX_REQUEST_FRAME_BYTES.
Result<HelperRequest> read_request_frame(ByteStream& stream);

}  // namespace vorlisk
