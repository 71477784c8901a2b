// The test host of the pages: serves the embedded pages on 127.0.0.1 and
// carries the page object over HTTP to the real dispatcher, for browser tests
// and for scripts. Interface:
//
//   GET  /index.html?token=T, /spotlight.html?token=T (any page path)
//        the page from the page table, with the page API (http carrier, the
//        window label of the page: "/index.html" -> "main", "/spotlight.html"
//        -> "spotlight", the token) injected before the page's own scripts
//   POST /invoke   {"window": "main", "command": NAME, "args": {...}}
//        -> {"ok": VALUE} or {"error": TEXT} (status 200 either way)
//   GET  /events?token=T[&window=W]   server-sent events, data
//        {"event": NAME, "payload": VALUE}
//   POST /emit     {"event": NAME, "payload": VALUE}: sends an event through
//        the runtime's event sink, as a command would
//   GET  /status   {"subscribers": N}: open event streams
//
// Every request is checked by check_request (token, Host, Origin), once its
// head has arrived and before it holds one of the MAX_CONNECTIONS slots (a
// thread each): until then a connection waits, at most MAX_PENDING of them, in
// the accept loop, which reads them all. A whole request must arrive within
// REQUEST_DEADLINE; JSON bodies may nest at most 64 levels. Commands
// named in the fake replies are answered from them instead of the dispatcher.
// Main-mode commands run one at a time on one "main" thread, as in the desktop
// application; task-mode commands go to the runtime's workers from there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "app/runtime.h"
#include "platform/loopback_server.h"
#include "test_host/event_hub.h"
#include "test_host/http_request.h"
#include "test_host/request_guard.h"

namespace vorlisk {

inline constexpr size_t MAX_CONNECTIONS = 64;
// Connections whose head has not arrived yet (they cost a descriptor and at
// most MAX_HEAD_BYTES each, no thread).
inline constexpr size_t MAX_PENDING = 256;
// A connection that has not sent a whole request by then is answered 408 and
// closed.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{10000};

// A fixed reply: the JSON text of the value, or the error text.
struct FakeReply {
  bool ok = true;
  std::string value;  // JSON text when ok, else the error text
};
using FakeReplies = std::map<std::string, FakeReply, std::less<>>;

// Reads {"command": {"ok": VALUE} | {"error": TEXT}, ...}.
Result<FakeReplies> parse_fake_replies(std::string_view json_text);

class TestHost {
 public:
  TestHost(AppHandle app, std::shared_ptr<EventHub> hub, std::unique_ptr<LoopbackListener> listener,
           std::string token, FakeReplies fakes = {});
  ~TestHost();

  uint16_t port() const { return self_.port; }
  const std::string& token() const { return self_.token; }
  std::string url() const { return self_.origin(); }

  // Accepts and serves until `stop()` is called or `keep_going` answers false
  // (polled a few times a second); then ends every open connection and waits
  // for their threads.
  void serve(bool (*keep_going)() = nullptr);
  void stop() { stopping_.store(true); }
  // Another deadline for a whole request, for connections accepted from now on
  // (tests).
  void set_request_deadline(std::chrono::milliseconds deadline) { request_deadline_ms_.store(deadline.count()); }

  // The answer to one complete request (for the event stream: its head only).
  std::string answer(const HostRequest& request);

 private:
  // A connection on its way to a slot: what has arrived, and by when the rest
  // must.
  struct Pending {
    std::shared_ptr<LoopbackConnection> conn;
    HttpRequestReader reader;
    std::chrono::steady_clock::time_point deadline;
  };
  // Reads what has arrived on a pending connection; answers whether it stays
  // pending (else it was answered, handed to a slot, or closed).
  bool read_pending(Pending& p);
  // Answers and closes a connection that holds no slot.
  static void refuse(LoopbackConnection& conn, int status, std::string_view text);
  void run_connection(Pending p);
  void stream_events(LoopbackConnection& conn);
  std::string invoke(const HostRequest& request);
  std::string emit(const HostRequest& request);

  AppHandle app_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<LoopbackListener> listener_;
  HostIdentity self_;
  FakeReplies fakes_;
  AppContext ctx_;
  TaskPool main_loop_{1};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> request_deadline_ms_{REQUEST_DEADLINE.count()};

  // Ends every open connection and waits until their threads are gone.
  void close_connections();

  std::mutex conns_mutex_;
  std::condition_variable conns_done_;
  std::set<std::shared_ptr<LoopbackConnection>> open_;  // one per running connection thread
};

}  // namespace vorlisk
