// The accept loop, which also reads every connection until its head has shown
// the token, one thread per admitted connection (at most MAX_CONNECTIONS), and
// the routes of the test host.
#include "test_host/test_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "config/page_api.h"
#include "json/json_text.h"
#include "json/json_writer.h"
#include "main/program_commands.h"
#include "app/dispatcher.h"

namespace vorlisk {
namespace {

constexpr int IO_TIMEOUT_MS = 10000;
// Command arguments are a few levels deep; a deeper body is refused before it
// is parsed, so no recursive copy or walk of it can exhaust a thread's stack.
constexpr size_t MAX_JSON_DEPTH = 64;
constexpr int ACCEPT_POLL_MS = 200;
constexpr int KEEPALIVE_MS = 15000;

std::string json_error(std::string_view text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  return out + "}";
}

std::string json_answer(int status, std::string_view body) {
  return http_response(status, "application/json", body);
}

std::string window_of_page(std::string_view key) { return key == "/spotlight.html" ? "spotlight" : "main"; }

// Whether the JSON text opens more than `limit` arrays and objects inside one
// another (brackets inside strings do not count).
bool nests_deeper_than(std::string_view text, size_t limit) {
  // Counts brackets in one pass without recursion. With limit 2, "[[1],[2]]" peaks at depth 2 and
  // passes, while "[[[" answers true at the third bracket.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string, while a quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, since the unsigned count would wrap round.
      --depth;
    }
  }
  return false;
}

std::optional<std::string> body_too_deep(std::string_view body) {
  if (!nests_deeper_than(body, MAX_JSON_DEPTH)) return std::nullopt;
  return json_answer(400, json_error(fmt::format("the body nests deeper than {} levels", MAX_JSON_DEPTH)));
}

}  // namespace

// Checks each entry for exactly one key, "ok" or "error"; one bad entry fails the whole table. An
// ok value is kept as JSON text because invoke pastes it straight into its answer.
Result<FakeReplies> parse_fake_replies(std::string_view json_text) {
  nlohmann::json doc = parse_json_text(json_text);
  if (doc.is_discarded() || !doc.is_object()) return make_error("fake replies: expected a JSON object");
  FakeReplies out;
  for (auto& [name, reply] : doc.items()) {
    if (reply.is_object() && reply.size() == 1 && reply.contains("ok")) {
      out[name] = FakeReply{true, reply["ok"].dump()};
    } else if (reply.is_object() && reply.size() == 1 && reply.contains("error") && reply["error"].is_string()) {
      out[name] = FakeReply{false, reply["error"].get<std::string>()};
    } else {
      return make_error(fmt::format("fake replies: {} must be {{\"ok\": VALUE}} or {{\"error\": TEXT}}", name));
    }
  }
  return out;
}

TestHost::TestHost(AppHandle app, std::shared_ptr<EventHub> hub, std::unique_ptr<LoopbackListener> listener,
                   std::string token, FakeReplies fakes)
    : app_(std::move(app)),
      hub_(std::move(hub)),
      listener_(std::move(listener)),
      fakes_(std::move(fakes)),
      ctx_(build_app_context(EmbeddedAssetTable(builtin_pages()))) {
  // Read from the member, since the parameter has been moved from by now.
  self_.port = listener_->port();
  self_.token = std::move(token);
}

// Connection threads are detached and use this object, so their end has to be awaited before the
// members go.
TestHost::~TestHost() {
  stop();
  close_connections();
}

// The wait gives up the mutex while it sleeps, so run_connection can take it to erase its entry. A
// second call, from the destructor after serve, finds the set empty.
void TestHost::close_connections() {
  hub_->close_all();
  std::unique_lock lock(conns_mutex_);
  for (auto& c : open_) c->shutdown();
  conns_done_.wait(lock, [&] { return open_.empty(); });
}

// Runs in the accept loop, so the write gets 1000 ms instead of IO_TIMEOUT_MS: the other pending
// connections wait meanwhile.
void TestHost::refuse(LoopbackConnection& conn, int status, std::string_view text) {
  // Whatever of the request has arrived is read first: a socket closed with
  // unread bytes is reset, and the client would lose the answer.
  (void)conn.write_all(json_answer(status, json_error(text)), 1000);
  conn.finish_without_reading_more();
}

bool TestHost::read_pending(Pending& p) {
  char buf[8192];
  // Timeout 0 keeps the accept loop from blocking here; "timed out" then means nothing to read
  // yet, and the connection stays. Zero bytes means the peer has closed its side.
  auto n = p.conn->read_some(buf, sizeof buf, 0);
  if (!n && n.error() == "timed out") return true;
  if (!n || *n == 0) {
    p.conn->shutdown();
    return false;
  }
  p.reader.feed(std::string_view(buf, *n));
  if (p.reader.state() == HttpRequestReader::State::Failed) {
    refuse(*p.conn, p.reader.error_status(), p.reader.error_text());
    return false;
  }
  if (!p.reader.head_complete()) return true;
  if (auto refusal = check_request(p.reader.request(), self_)) {
    refuse(*p.conn, refusal->status, refusal->text);
    return false;
  }
  // The head showed the token: a slot reads the body (if any) and answers.
  bool admitted = false;
  {
    // Counting and inserting under one lock keeps the limit exact, and the entry exists before its
    // thread starts, so close_connections cannot miss it.
    std::lock_guard lock(conns_mutex_);
    if (open_.size() < MAX_CONNECTIONS) admitted = open_.insert(p.conn).second;
  }
  if (!admitted) {
    refuse(*p.conn, 503, "too many connections");
    return false;
  }
  // Detached: the thread removes itself from open_, and shutdown waits until
  // open_ is empty.
  std::thread([this, p = std::move(p)]() mutable { run_connection(std::move(p)); }).detach();
  // False although it was admitted: p has been moved into the thread, and serve must drop it.
  return false;
}

void TestHost::serve(bool (*keep_going)()) {
  std::vector<Pending> pending;
  while (!stopping_.load() && (!keep_going || keep_going())) {
    // The wait ends at the poll period or the nearest deadline, whichever
    // comes first.
    auto now = app_.clock().steady_now();
    int64_t wait_ms = ACCEPT_POLL_MS;
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with 0 until the deadline; a
    // deadline already past gives 0.
    for (const Pending& p : pending)
      wait_ms = std::min<int64_t>(
          wait_ms, std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count()));
    std::vector<const LoopbackConnection*> waiting;
    waiting.reserve(pending.size());
    // Same order as pending, because ready.readable is indexed by position below.
    for (const Pending& p : pending) waiting.push_back(p.conn.get());
    LoopbackReadiness ready = listener_->wait_for_input(waiting, static_cast<int>(wait_ms));

    std::vector<Pending> still;
    still.reserve(pending.size() + 1);
    // Taken again because the wait may have used up to 200 ms, enough to pass a deadline.
    now = app_.clock().steady_now();
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      // After a false answer p may be moved from, so it is dropped before anything touches it.
      // Reading comes before the deadline test, so a head that has just arrived can still be
      // admitted.
      if (ready.readable[i] && !read_pending(p)) continue;
      if (now >= p.deadline) {
        refuse(*p.conn, 408, "no whole request arrived in time");
        continue;
      }
      still.push_back(std::move(p));
    }
    pending = std::move(still);

    if (!ready.accept) continue;
    auto accepted = listener_->accept(0);
    // The short pause keeps a repeatedly failing accept from turning the loop into a busy one; a
    // stop cuts it short.
    if (!accepted) {
      (void)app_.clock().sleep_unless_stopped(std::chrono::milliseconds(50), stopping_);
      continue;
    }
    std::shared_ptr<LoopbackConnection> conn = std::move(*accepted);
    if (!conn) continue;
    if (pending.size() >= MAX_PENDING) {
      refuse(*conn, 503, "too many connections");
      continue;
    }
    // The deadline counts from acceptance and travels with the connection into run_connection,
    // covering head and body together.
    pending.push_back(Pending{std::move(conn), HttpRequestReader(),
                              now + std::chrono::milliseconds(request_deadline_ms_.load())});
  }
  // The loop may have ended through keep_going alone, and an invoke waiting for its reply learns
  // of the end only through this flag.
  stopping_.store(true);
  for (Pending& p : pending) p.conn->shutdown();
  close_connections();
}

// Takes over the reader with whatever body bytes came along with the head; if the request is
// already complete, the read loop is skipped.
void TestHost::run_connection(Pending p) {
  std::shared_ptr<LoopbackConnection> conn = std::move(p.conn);
  HttpRequestReader& reader = p.reader;
  char buf[8192];
  // The rest of the body must arrive by the same deadline, however it trickles
  // in, so that connections that send nothing useful never hold the slots.
  bool late = false;
  while (reader.state() == HttpRequestReader::State::NeedMore) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - app_.clock().steady_now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    auto n = conn->read_some(buf, sizeof buf, static_cast<int>(std::min<int64_t>(left.count(), IO_TIMEOUT_MS)));
    if (!n && n.error() == "timed out") continue;
    // The peer closed or the read failed: the state stays NeedMore, and no answer is written
    // below.
    if (!n || *n == 0) break;
    reader.feed(std::string_view(buf, *n));
  }
  if (late) {
    (void)conn->write_all(json_answer(408, json_error("no whole request arrived in time")), 1000);
  } else if (reader.state() == HttpRequestReader::State::Failed) {
    (void)conn->write_all(json_answer(reader.error_status(), json_error(reader.error_text())), IO_TIMEOUT_MS);
  } else if (reader.state() == HttpRequestReader::State::Complete) {
    const HostRequest& req = reader.request();
    std::string reply = answer(req);
    bool streaming = reply.rfind("HTTP/1.1 200", 0) == 0 && req.path == "/events";
    if (conn->write_all(reply, IO_TIMEOUT_MS) && streaming) stream_events(*conn);
  }
  // The slot is free before the client can see the end of the answer, so a
  // client that connects again at once always finds it. Nothing of `this` is
  // touched after the erase (the destructor may be waiting for it).
  {
    // Notifying under the lock keeps close_connections from returning, and the condition variable
    // from being destroyed, before notify_all is done.
    std::lock_guard lock(conns_mutex_);
    open_.erase(conn);
    conns_done_.notify_all();
  }
  conn->shutdown();
}

void TestHost::stream_events(LoopbackConnection& conn) {
  // Subscribed before the first write, so events sent after the client sees the opening line have
  // a subscriber.
  auto sub = hub_->subscribe();
  if (conn.write_all(": connected\n\n", IO_TIMEOUT_MS)) {
    while (!stopping_.load()) {
      // No data means closed or 15 s of silence. In the second case a comment line goes out, and
      // if that write fails, the loop ends and the slot is freed.
      auto data = sub->next(KEEPALIVE_MS);
      if (!data && sub->closed()) break;
      std::string frame = data ? "data: " + *data + "\n\n" : std::string(": keep-alive\n\n");
      if (!conn.write_all(frame, IO_TIMEOUT_MS)) break;
    }
  }
  hub_->unsubscribe(sub);
}

// Checks the request again although read_pending did so on the head, because this method is public
// and can be called directly.
std::string TestHost::answer(const HostRequest& req) {
  if (auto refusal = check_request(req, self_)) return json_answer(refusal->status, json_error(refusal->text));
  if (req.path == "/invoke") {
    if (req.method != "POST") return json_answer(405, json_error("use POST"));
    return invoke(req);
  }
  if (req.path == "/emit") {
    if (req.method != "POST") return json_answer(405, json_error("use POST"));
    return emit(req);
  }
  if (req.path == "/events") {
    if (req.method != "GET") return json_answer(405, json_error("use GET"));
    std::string window(req.query_value("window").value_or("main"));
    if (!layer_permission_granted(ctx_.access, window, "event:listen"))
      return json_answer(403, json_error("window may not listen to events"));
    // No Content-Length: stream_events writes the body after this head, until the connection
    // closes.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  }
  if (req.path == "/status") {
    return json_answer(200, fmt::format("{{\"subscribers\":{}}}", hub_->subscriber_count()));
  }
  if (req.method != "GET" && req.method != "HEAD") return json_answer(405, json_error("use GET"));
  PageResponse page = resolve_page_request(ctx_.pages, req.target);
  if (page.status != 200) return http_response(page.status, page.mime, page.body);
  std::string doc = inject_start_script(page.body, page_start_script("http", window_of_page(page.key), self_.token));
  // The page may talk to this host only; nothing else is loaded.
  constexpr std::string_view CSP =
      "Content-Security-Policy: default-src 'self' 'unsafe-inline' data: blob:; frame-ancestors 'none'\r\n";
  std::string out = http_response(200, page.mime + "; charset=utf-8", req.method == "HEAD" ? "" : doc, CSP);
  return out;
}

std::string TestHost::invoke(const HostRequest& req) {
  if (auto refusal = body_too_deep(req.body)) return *refusal;
  nlohmann::json body = parse_json_text(req.body);
  if (body.is_discarded() || !body.is_object()) return json_answer(400, json_error("body must be a JSON object"));
  auto window = body.find("window");
  auto command = body.find("command");
  if (window == body.end() || !window->is_string()) return json_answer(400, json_error("window must be a string"));
  if (command == body.end() || !command->is_string())
    return json_answer(400, json_error("command must be a string"));
  std::string window_label = window->get<std::string>(), name = command->get<std::string>();
  // Tested before the fakes are looked up, so a faked command needs the same permission as a real
  // one.
  if (!own_command_granted(ctx_.access, window_label))
    return json_answer(403, json_error("window " + window_label + " may not call commands"));
  auto args_it = body.find("args");
  CommandArgs args = args_it == body.end() ? CommandArgs() : CommandArgs::from_json(std::move(*args_it));

  CommandReply reply = make_error("");
  if (auto fake = fakes_.find(name); fake != fakes_.end()) {
    reply = fake->second.ok ? CommandReply(fake->second.value) : CommandReply(make_error(fake->second.value));
  } else {
    // Shared, because a 503 return below can leave the posted task running; its callback then
    // still has a promise to fulfil. For the same reason the task captures copies and no reference
    // to the request.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto future = done->get_future();
    main_loop_.post([app = app_, window_label, name, args = std::move(args), done]() mutable {
      bool handled = invoke_handler(app, program_commands(), window_label, name, std::move(args),
                                    [done](CommandReply r) { done->set_value(std::move(r)); });
      // A promise takes one value and throws on a second, so this relies on invoke_handler leaving
      // the callback uncalled when it answers false.
      if (!handled) done->set_value(make_error(command_not_found_text(name)));
    });
    while (future.wait_for(std::chrono::milliseconds(ACCEPT_POLL_MS)) != std::future_status::ready) {
      if (stopping_.load()) return json_answer(503, json_error("host is shutting down"));
    }
    reply = future.get();
  }
  if (reply.ok()) return json_answer(200, "{\"ok\":" + *reply + "}");
  return json_answer(200, json_error(reply.error()));
}

std::string TestHost::emit(const HostRequest& req) {
  if (auto refusal = body_too_deep(req.body)) return *refusal;
  nlohmann::json body = parse_json_text(req.body);
  if (body.is_discarded() || !body.is_object() || !body.contains("event") || !body["event"].is_string())
    return json_answer(400, json_error("body must be {\"event\": NAME, \"payload\": VALUE}"));
  // Dumped back to text, so a string payload keeps its quotes; a missing payload becomes null.
  std::string payload = body.contains("payload") ? body["payload"].dump() : "null";
  (void)app_.emit_event(body["event"].get<std::string>(), payload);
  return json_answer(200, "{\"ok\":null}");
}

}  // namespace vorlisk
