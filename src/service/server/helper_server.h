// The helper service's server: it listens on the helper socket, checks who each
// client runs as, and serves every accepted client on a thread of its own. A
// connection reads requests one after another: Handshake is answered with the
// protocol and version; Scan reads the whole drive ($MFT, else the journal
// enumeration) while a heartbeat sends the progress every 250 ms, then sends the
// entries in chunks of 65,536 and ScanDone; Watch follows the drive's journal
// and sends one Changes per read until the client goes away; FeedFolder follows
// a folder location for a member of the helper's group on its file system's
// change feed, shared with every other location on that file system. Nothing
// but those feeds is kept between connections and no file is written. What a
// FeedFolder reads counts against its account's budget (request_budget.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/clock.h"
#include "platform/helper_socket.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "service/server/request_budget.h"
#include "walk/feed_tracker.h"
#include "walk/folder_walk.h"

namespace vorlisk {

inline constexpr std::chrono::milliseconds HELPER_HEARTBEAT{250};
// How long a followed folder location stays quiet before an empty Changes says so.
inline constexpr std::chrono::milliseconds FEED_QUIET_REPORT{250};

class FeedHub;

// What serving uses of its surroundings: the platform it opens volumes, writes
// its lines and asks who may connect through, and the heartbeat's period.
struct HelperServeEnvironment {
  std::chrono::milliseconds heartbeat = HELPER_HEARTBEAT;
  std::shared_ptr<const Platform> platform = real_platform();  // null: the real one
  // The change feeds that the followed folder locations share; null: the process's own.
  std::shared_ptr<FeedHub> feeds;
  std::shared_ptr<const Clock> clock = real_clock();  // the feed's quiet reports, the read's time
  // The entries each account's requests hold (request_budget.h); null: the process's own.
  std::shared_ptr<AccountBudgets> budgets;
  // How long one read of a followed location may take, on `clock`.
  std::chrono::milliseconds read_time = HELPER_READ_TIME;
  // The check of a followed location against a drift that no event shows
  // (FeedCheckTurns), while its feed is idle; `check_every` 0: never.
  std::chrono::milliseconds check_every = FEED_CHECK_EVERY;
  double check_share = FEED_CHECK_SHARE;
};

// What the server knows of one connection while it is served: whether it is
// reading a request now (a connection that has sent no whole request is the
// first to give its slot to another account).
struct ConnectionState {
  std::atomic<bool> reading_request{true};
};

// How a connection ended: whether a request read stalled, and then how long
// that read had waited on the stream's own clock, from the start of its bound.
struct ConnectionEnd {
  bool stalled = false;
  std::chrono::steady_clock::duration waited{};
};

// Serves one client until a request cannot be read or a Watch has ended. Takes
// no lock of anyone else's; the stream belongs to the calling thread.
// Every request is read whole within the stream's read bound (counted from
// the start of its read, not per read); a client that stalls or trickles ends
// its connection like an unreadable request. Answers how the connection ended
// (whether a request read stalled, and how long it had waited). `peer_uid` is the account the client
// runs as; without one a ScanFolder is refused. `state`, when given, is kept
// up to date.
ConnectionEnd helper_connection(ByteStream& stream, const HelperServeEnvironment& env = {},
                                std::optional<uint32_t> peer_uid = std::nullopt, ConnectionState* state = nullptr);

// Connections served at once, in all and of one uid, and how long a client may
// take to send a whole request (from its connect, or from the end of the last
// answer) before its connection is closed. A Scan or Watch being served is
// never cut for time while the client reads its replies: the server waits for
// the client only while it reads a request, and while a reply waits for room
// (HELPER_REPLY_WRITE_BOUND). When every slot is taken, an account that holds fewer connections
// than the account holding the most (less one) gets a slot of that account's:
// its oldest still reading a request, else its oldest. So accounts,
// however many and however hostile, share the slots evenly among themselves
// and never keep another account out.
inline constexpr size_t HELPER_MAX_CONNECTIONS = 64;
inline constexpr size_t HELPER_MAX_CONNECTIONS_PER_UID = 16;
inline constexpr std::chrono::milliseconds HELPER_REQUEST_IDLE{30'000};
// How long a reply may wait for room in a client's socket: a client that stops
// reading its replies (a Scan's entries, a feed's changes) for this long ends
// its connection, so it never keeps its slot. As long as the client's own
// wait for a silent helper, so a client that reads is never cut.
inline constexpr std::chrono::milliseconds HELPER_REPLY_WRITE_BOUND = HELPER_REPLY_STALL;

struct HelperServerOptions {
  std::string socket_path = DEFAULT_HELPER_SOCKET;
  HelperServeEnvironment serve;
  // Who is served (tests script it); empty: helper_peer_allowed of the serve platform's accounts.
  std::function<bool(uint32_t uid)> serves_peer;
  size_t max_connections = HELPER_MAX_CONNECTIONS;
  size_t max_connections_per_uid = HELPER_MAX_CONNECTIONS_PER_UID;
  std::chrono::milliseconds request_idle = HELPER_REQUEST_IDLE;
  std::chrono::milliseconds reply_write_bound = HELPER_REPLY_WRITE_BOUND;
  // Told of every connection closed because it sent no request in time, with
  // how long its request read had waited by the stream's clock (tests wait for
  // it); empty: nothing.
  std::function<void(uint32_t uid, std::chrono::steady_clock::duration waited)> on_idle_drop;
  // Told of every connection cut to give its slot to another account.
  std::function<void(uint32_t uid)> on_slot_taken;
  // The pause after a failed accept; null: the real clock.
  std::shared_ptr<const Clock> clock = real_clock();
};

class HelperServer {
 public:
  // Listens at the options' socket (HelperListener::listen_service).
  static Result<std::unique_ptr<HelperServer>> open(HelperServerOptions options);
  ~HelperServer();

  // Accepts clients until close(): a refused peer's connection, and one beyond
  // the caps of the options, is closed at once without a reply; every other one
  // is served on a detached thread (when no thread can be started, that client
  // is dropped and the server goes on).
  void serve();
  // Ends serve(); connections already served go on to their own end.
  void close();
  // Connections being served now.
  size_t active_connections() const { return active_->load(); }

 private:
  struct Counts;
  HelperServer(HelperListener listener, HelperServerOptions options);
  HelperListener listener_;
  HelperServerOptions options_;
  std::shared_ptr<std::atomic<size_t>> active_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<Counts> counts_;
  std::atomic<bool> closed_{false};
};

// Listens and serves for ever; answers only an error: "could not create helper
// pipe" (the reason goes to the platform's lines first).
Status run_pipe_server(const HelperServerOptions& options);

}  // namespace vorlisk
