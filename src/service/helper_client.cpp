/*
 * Opens a handshaken stream to the helper and carries the drive scan, folder scan, watch and feed
 * conversations over it. The connect overloads end in the one that takes a connector, and the
 * stream it returns is what the other functions expect. Both scans and the start of a feed share
 * one reply loop, which fills the caller's progress while it gathers entries. After a watch or
 * feed has started, its read function is called once per message, and a feed message may open a
 * whole new reading that goes through the same loop.
 */
#include "service/helper_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "platform/accounts.h"
#include "platform/helper_connection.h"
#include "platform/helper_socket.h"
#include "platform/platform.h"
#include "platform/user_environment.h"
#include "service/helper_peers.h"

namespace vorlisk {

Result<std::unique_ptr<ByteStream>> connect_helper(const HelperEndpoint& endpoint) {
  return connect_helper(endpoint, connect_helper_socket);
}

Result<std::unique_ptr<ByteStream>> connect_helper(const HelperConnection& helper) {
  // The lambda holds `helper` by reference, which is enough because the connector is called before
  // this call returns.
  return connect_helper(helper.helper_endpoint(),
                        [&helper](const HelperEndpoint& endpoint) { return helper.connect_helper_socket(endpoint); });
}

namespace {

// The helper (a root process) closes the connection of an account it does not
// serve without a word, so the handshake fails as a cut stream would; when
// this account is one it would refuse, that is said instead.
std::string handshake_failure(const HelperEndpoint& endpoint, std::string error) {
  const uint32_t uid = current_user_id();
  // The group explanation fits only an endpoint that requires a root peer and an account that is
  // neither root nor admitted by the peer check; otherwise the stream's own error is kept.
  if (endpoint.required_peer_uid != 0 || uid == 0 || helper_peer_allowed(real_platform()->environment(), uid)) return error;
  const std::string name = user_name_of(uid).value_or("uid " + std::to_string(uid));
  return fmt::format(
      "the helper service serves root and the members of the group {} only, and the account {} is not in it "
      "(as root: usermod -aG {} {})",
      HELPER_GROUP, name, HELPER_GROUP, name);
}

}  // namespace

Result<std::unique_ptr<ByteStream>> connect_helper(const HelperEndpoint& endpoint, const SocketConnector& connect) {
  Result<std::unique_ptr<ByteStream>> stream = connect(endpoint);
  if (!stream) return make_error(fmt::format("helper service not reachable: {}", stream.error()));
  // The handshake has to be the first frame. A refused account can show up as a failed write here
  // or as a failed read below, so both go through handshake_failure.
  Status sent = write_request_frame(**stream, HandshakeRequest{HELPER_PROTOCOL_VERSION});
  if (!sent) return make_error(handshake_failure(endpoint, sent.error()));
  Result<HelperReply> reply = read_reply_frame(**stream);
  if (!reply) return make_error(handshake_failure(endpoint, reply.error()));
  const auto* handshake = std::get_if<HandshakeReply>(&*reply);
  if (!handshake) return make_error("unexpected handshake reply");
  // Only an equal version passes, so a newer helper is turned away just like an older one.
  if (handshake->protocol != HELPER_PROTOCOL_VERSION) {
    return make_error(fmt::format("helper service speaks protocol {}, app needs {} — update the helper service",
                                  handshake->protocol, HELPER_PROTOCOL_VERSION));
  }
  return stream;
}

namespace {

// Reads the replies of a scan until ScanDone, beginning with `first` when
// one was read already; the reported method is kept when it is one of
// `methods`, else "SVC".
Result<HelperScan> read_scan_replies(ByteStream& stream, ScanProgress& progress,
                                     std::initializer_list<std::string_view> methods,
                                     std::optional<HelperReply> first = std::nullopt) {
  HelperScan scan;
  for (;;) {
    Result<HelperReply> reply = first ? Result<HelperReply>(std::move(*first)) : read_reply_frame(stream);
    // Moving out of the optional leaves it engaged, so without this reset the next round would
    // take the moved-from reply again instead of reading the stream.
    first.reset();
    if (!reply) return std::move(reply).take_error();
    if (auto* p = std::get_if<ProgressReply>(&*reply)) {
      progress.entries.store(p->entries);
      progress.pct.store(p->pct);
    } else if (auto* e = std::get_if<EntriesReply>(&*reply)) {
      for (ScanEntry& entry : e->entries) scan.entries.insert_or_assign(entry.first, std::move(entry.second));
      // This counts distinct keys, not entries received: two batches of 100 that share 10 keys
      // give 190.
      progress.entries.store(scan.entries.size());
    } else if (auto* done = std::get_if<ScanDoneReply>(&*reply)) {
      scan.journal = done->journal;
      scan.root_alloc_size = done->root_alloc_size;
      // The accepted names depend on the conversation: "EXT4" is kept for a folder scan but
      // becomes "SVC" in a drive scan.
      const bool known = std::find(methods.begin(), methods.end(), done->method) != methods.end();
      scan.method = known ? done->method : "SVC";
      // Reached only on ScanDone; after an error, phase is left alone and the counters keep their
      // last values.
      progress.phase.store(1);
      progress.pct.store(PROGRESS_PCT_UNKNOWN);
      return scan;
    } else if (auto* err = std::get_if<ErrorReply>(&*reply)) {
      return make_error(std::move(err->message));
    } else {
      return make_error("unexpected reply mid-scan");
    }
  }
}

// Sends a scan request and reads its replies until ScanDone.
Result<HelperScan> scan_conversation(ByteStream& stream, const HelperRequest& request, ScanProgress& progress,
                                     std::initializer_list<std::string_view> methods) {
  Status sent = write_request_frame(stream, request);
  if (!sent) return std::move(sent).take_error();
  return read_scan_replies(stream, progress, methods);
}

}  // namespace

Result<HelperScan> run_helper_scan(ByteStream& stream, char32_t letter, ScanProgress& progress) {
  return scan_conversation(stream, ScanRequest{letter}, progress, {"MFT", "USN"});
}

Result<HelperScan> run_helper_folder_scan(ByteStream& stream, const std::string& path, ScanProgress& progress) {
  return scan_conversation(stream, ScanFolderRequest{path}, progress, {"EXT4", "BTRFS"});
}

Status start_helper_watch(ByteStream& stream, char letter, uint64_t journal_id, uint64_t start_usn) {
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 is sent as
  // 0xE9, not 0xFFFFFFE9.
  return write_request_frame(
      stream, WatchRequest{static_cast<char32_t>(static_cast<unsigned char>(letter)), journal_id, start_usn});
}

Result<ChangesReply> read_watch_changes(ByteStream& stream) {
  // The helper sends a Changes after each journal read, which waits for records.
  Result<HelperReply> reply = read_reply_frame(stream, FrameStart::waits);
  if (!reply) return std::move(reply).take_error();
  if (auto* changes = std::get_if<ChangesReply>(&*reply)) return std::move(*changes);
  if (auto* err = std::get_if<ErrorReply>(&*reply)) return make_error(std::move(err->message));
  return make_error("unexpected reply mid-watch");
}

}  // namespace vorlisk

namespace vorlisk {

Result<HelperScan> start_helper_folder_feed(ByteStream& stream, const std::string& path, ScanProgress& progress) {
  return scan_conversation(stream, FeedFolderRequest{path}, progress, {METHOD_WALK});
}

Result<FeedUpdate> read_feed_update(ByteStream& stream) {
  // Changes come when the feed has something (or after a quiet wait).
  Result<HelperReply> reply = read_reply_frame(stream, FrameStart::waits);
  if (!reply) return std::move(reply).take_error();
  if (auto* changes = std::get_if<ChangesReply>(&*reply)) return FeedUpdate{std::move(*changes)};
  if (auto* err = std::get_if<ErrorReply>(&*reply)) return make_error(std::move(err->message));
  // Progress, Entries or ScanDone here means that a new reading has begun; another kind is refused
  // before the scan loop can report it as "mid-scan".
  if (!std::holds_alternative<ProgressReply>(*reply) && !std::holds_alternative<EntriesReply>(*reply) &&
      !std::holds_alternative<ScanDoneReply>(*reply)) {
    return make_error("unexpected reply mid-feed");
  }
  // The caller passes no progress to a feed read, so the loop gets a local one that is dropped
  // afterwards.
  ScanProgress progress;
  // The reply already taken off the stream is handed in as the first one, or its entries would be
  // lost. The call then blocks until ScanDone and returns the complete reading, not a difference
  // from the earlier one.
  Result<HelperScan> again = read_scan_replies(stream, progress, {METHOD_WALK}, std::move(*reply));
  if (!again) return std::move(again).take_error();
  return FeedUpdate{std::move(*again)};
}

}  // namespace vorlisk
