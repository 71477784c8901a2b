// The application's side of the helper connection: connecting with the
// handshake, and the scan conversation that the drive scan falls back to when it
// cannot open a volume itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/helper_connection.h"
#include "platform/helper_socket.h"
#include "service/pipe_protocol.h"

namespace vorlisk {

// Connects to the helper and completes the handshake; the caller owns the stream
// (closing is destruction). Errors: "helper service not reachable: {}" (the
// connection's text, a peer of the wrong user included), the handshake write's or
// read's text, "helper service speaks protocol {}, app needs {} — update the
// helper service", "unexpected handshake reply". The stream is closed on every
// failure.
Result<std::unique_ptr<ByteStream>> connect_helper(const HelperEndpoint& endpoint);
// The same through the seam's endpoint and socket connection.
Result<std::unique_ptr<ByteStream>> connect_helper(const HelperConnection& helper);
using SocketConnector = std::function<Result<std::unique_ptr<ByteStream>>(const HelperEndpoint&)>;
Result<std::unique_ptr<ByteStream>> connect_helper(const HelperEndpoint& endpoint, const SocketConnector& connect);

// What a helper scan delivered.
struct HelperScan {
  ScanMap entries;
  std::optional<JournalPosition> journal;
  std::string method;  // "MFT", "USN", "EXT4" or "BTRFS" for a folder, or "SVC" for any other reported method
  uint64_t root_alloc_size = 0;  // the location's own folder's blocks, as the helper read them
};

// Sends Scan {letter} on a handshaken stream and reads replies until ScanDone:
// Progress replies are copied into `progress` (entries, pct); Entries replies are
// merged (a repeated Frn replaces the earlier entry) and `progress.entries` set to
// the entries received; on ScanDone `pct` becomes 255 and `phase` 1. Errors: the
// write's or a read's text, an Error reply's message, "unexpected reply mid-scan".
// The caller closes the stream afterwards in every case.
Result<HelperScan> run_helper_scan(ByteStream& stream, char32_t letter, ScanProgress& progress);

// The same conversation for a folder location: sends ScanFolder {path} (a
// canonical path) and reads its replies as above; the method is "EXT4" or
// "BTRFS" when the helper reports it, else "SVC".
Result<HelperScan> run_helper_folder_scan(ByteStream& stream, const std::string& path, ScanProgress& progress);

// The feed conversation of a folder location: sends FeedFolder {path} (a
// canonical path) and reads the helper's reading of it as above (method
// "WALK").
Result<HelperScan> start_helper_folder_feed(ByteStream& stream, const std::string& path, ScanProgress& progress);
// The next message of a followed location: its Changes (empty after a quiet
// wait), or after an overflow in the helper a new reading of the location.
// Errors: a read's text, an Error reply's message, "unexpected reply
// mid-feed", a broken reading's text.
using FeedUpdate = std::variant<ChangesReply, HelperScan>;
Result<FeedUpdate> read_feed_update(ByteStream& stream);

// The watch conversation: sends Watch {letter, journal_id, start_usn} on a
// handshaken stream; the write's error text on failure.
Status start_helper_watch(ByteStream& stream, char letter, uint64_t journal_id, uint64_t start_usn);
// Reads the next reply of a watch: its Changes, or an error text (the read's
// text, an Error reply's message, "unexpected reply mid-watch").
Result<ChangesReply> read_watch_changes(ByteStream& stream);

}  // namespace vorlisk
