// The test host in this process, spoken to over a real loopback socket: the
// dispatcher's replies, fake replies, the event stream, refusals, and a clean
// stop with a stream still open.
#include "test_host/test_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace vorlisk {
namespace {

// One blocking connection to the host on the loopback address, closed with the object. What the
// host sends is gathered as text, with no HTTP parsing.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive that waits 60 seconds fails, so read_until() returns what it has and a silent host
    // shows up as a failed check instead of a hung run.
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
  // test process. This form reports the failure to the caller, for the tests in which the host
  // closes connections on purpose.
  bool try_send(const std::string& s) { return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  void send_all(const std::string& s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until `marker` has arrived or the peer closes.
  std::string read_until(const std::string& marker) {
    std::string out;
    char buf[4096];
    // The whole text is searched after each receive, so a marker split between two of them is
    // still found. Bytes that arrive together with the marker are part of this answer, and a later
    // call will not see them again.
    while (out.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The marker is a NUL byte, which the text answers do not hold, so this reads until the host
  // closes the connection or the timeout passes.
  std::string read_all() { return read_until(std::string(1, '\0')); }

 private:
  int fd_;
};

// Runs a whole host for each test: the app sends its events to the hub, the host is made with
// both, and serve() runs on a thread of its own while the test body acts as the client.
class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<EventHub>();
    AppOptions opts;
    opts.sink = hub_;
    opts.task_workers = 2;
    app_ = AppHandle::create(std::move(opts));
    auto listener = LoopbackListener::bind_any_port();
    ASSERT_TRUE(listener);
    // Only these two commands get canned replies, one a success and one an error; the other
    // commands reach the real dispatcher.
    auto fakes = parse_fake_replies(R"({"list_volumes": {"ok": [{"root": "/fake"}]}, "scan_path": {"error": "nope"}})");
    ASSERT_TRUE(fakes);
    host_ = std::make_unique<TestHost>(*app_, hub_, std::move(*listener), "tok", std::move(*fakes));
    server_ = std::thread([this] { host_->serve(); });
  }
  // The order matters: stop() lets serve() return, join() waits until the thread has left the
  // host, and only then may the host be destroyed.
  void TearDown() override {
    host_->stop();
    server_.join();
    host_.reset();
  }
  // Sends one request on a new connection and returns the raw answer, head included. `extra`
  // replaces the token header, so a test passes an empty text to leave the token out and must
  // repeat it when it adds another header.
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& extra = "Authorization: Bearer tok\r\n") {
    Client c(host_->port());
    c.send_all(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n" +
               extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read_all();
  }
  static std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

  std::shared_ptr<EventHub> hub_;
  std::optional<AppHandle> app_;
  std::unique_ptr<TestHost> host_;
  std::thread server_;
};

// The table checks reply bodies: a failing command still answers with an "error" object, command
// names are case-sensitive, and 1.0 is no integer. The checks after it cover requests refused by
// status: an unknown window, a body that is no object, and the wrong method.
TEST_F(TestHostTest, InvokesTheDispatcherAndTheFakes) {
  struct Case {
    std::string body, reply;
  } cases[] = {
      {R"({"window":"main","command":"platform_info","args":{}})",
       R"({"ok":{"sep":"/","os":"linux","version":"0.9.31","trash":"Trash","file_manager":"Files",)"
       R"("keys":{"ctrl":"Ctrl","alt":"Alt","shift":"Shift","super":"Super"}}})"},
      {R"({"window":"spotlight","command":"list_indexed"})", R"({"ok":[]})"},
      {R"({"window":"main","command":"forget_volume","args":{"vol":1.0}})",
       R"({"error":"invalid args `vol` for command `forget_volume`: invalid type: floating point `1.0`, expected u32"})"},
      {R"({"window":"main","command":"Platform_info"})", R"({"error":"command Platform_info not found"})"},
      {R"({"window":"main","command":"list_volumes"})", R"({"ok":[{"root":"/fake"}]})"},
      {R"({"window":"main","command":"scan_path","args":{"path":"/"}})", R"({"error":"nope"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(request("POST", "/invoke", c.body)), c.reply) << c.body;
  EXPECT_NE(request("POST", "/invoke", R"({"window":"other","command":"platform_info"})").find(" 403 "),
            std::string::npos);
  EXPECT_NE(request("POST", "/invoke", "[1]").find(" 400 "), std::string::npos);
  EXPECT_NE(request("GET", "/invoke").find(" 405 "), std::string::npos);
}

// The token is required for pages as well as calls, and holding it does not make up for a foreign
// origin.
TEST_F(TestHostTest, RefusesWithoutTokenOrFromForeignOrigin) {
  const std::string call = R"({"window":"main","command":"platform_info"})";
  EXPECT_NE(request("POST", "/invoke", call, "").find(" 401 "), std::string::npos);
  EXPECT_NE(request("GET", "/index.html", "", "").find(" 401 "), std::string::npos);
  EXPECT_NE(request("POST", "/invoke", call, "Authorization: Bearer tok\r\nOrigin: http://evil.example\r\n").find(" 403 "),
            std::string::npos);
  EXPECT_NE(request("GET", "/events?token=tok", "", "Origin: http://127.0.0.1:1\r\n").find(" 403 "),
            std::string::npos);
  // A body too big is refused from its announced length, before it is read.
  Client big(host_->port());
  // Only the head is sent. A host that waited for the body would send no 413 here, and the read
  // would run into its timeout.
  big.send_all("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
               "\r\nAuthorization: Bearer tok\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n");
  EXPECT_NE(big.read_all().find(" 413 "), std::string::npos);
}

// Pages take the token from the query, and "/" answers as the main window. The script that defines
// the page API must stand before the page's first call of it, which the comparison of positions
// checks.
TEST_F(TestHostTest, ServesPagesWithThePageApiOfTheirWindow) {
  std::string spot = request("GET", "/spotlight.html?token=tok", "", "");
  EXPECT_NE(spot.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(spot.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(spot.find(R"(label: "spotlight", token: "tok")"), std::string::npos);
  std::string main = request("GET", "/?token=tok", "", "");
  EXPECT_NE(main.find(R"(label: "main")"), std::string::npos);
  EXPECT_LT(main.find("window.vorlisk"), main.find("vorlisk.invoke(\"platform_info\")"));
  // An unknown asset fails plainly instead of answering with a page.
  for (const char* path : {"/main/cards.js?token=tok", "/style.css?token=tok", "/Index.html?token=tok"}) {
    std::string missing = request("GET", path, "", "");
    EXPECT_NE(missing.find("HTTP/1.1 500"), std::string::npos) << path;
    EXPECT_NE(missing.find("Content-Type: text/plain"), std::string::npos) << path;
    // Cuts the path between the leading slash and the question mark: for "/style.css?token=tok"
    // the mark is at 10, so 9 characters are taken, "style.css".
    EXPECT_EQ(body_of(missing), "asset not found: " + std::string(path + 1, std::string_view(path).find('?') - 1)) << path;
  }
}

// Sends one event through the app and one through /emit and expects both on the same stream, the
// second with a null payload because none was given.
TEST_F(TestHostTest, StreamsEventsAndStopsWithAStreamOpen) {
  Client events(host_->port());
  events.send_all("GET /events?token=tok&window=spotlight HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(host_->port()) + "\r\n\r\n");
  ASSERT_NE(events.read_until(": connected").find("text/event-stream"), std::string::npos);
  while (hub_->subscriber_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent only once the hub counts the subscriber, as an event sent earlier could miss the stream.
  ASSERT_TRUE(app_->emit_event("index-removed", R"({"vol":3})"));
  EXPECT_EQ(body_of(request("POST", "/emit", R"({"event":"spotlight-shown"})")), R"({"ok":null})");
  // Waits for the later event, so the text gathered holds the earlier one too.
  std::string got = events.read_until("spotlight-shown");
  EXPECT_NE(got.find(R"(data: {"event":"index-removed","payload":{"vol":3}})"), std::string::npos);
  EXPECT_NE(got.find(R"(data: {"event":"spotlight-shown","payload":null})"), std::string::npos);
  EXPECT_EQ(body_of(request("GET", "/status")), R"({"subscribers":1})");
  // TearDown stops the host while this stream is still open.
}

// Checks the nesting limit on both sides of its edge and at depths far beyond it, then that the
// host still answers.
TEST_F(TestHostTest, DeeplyNestedBodiesAreRefusedAndTheHostServesOn) {
  // The body's own object is one level, so 63 nested lists make 64 levels, which pass, and 64 make
  // 65, which do not.
  auto invoke_body = [](const std::string& args) {
    return R"({"window":"main","command":"platform_info","args":)" + args + "}";
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string answer;  // the start of the body answered
  };
  // The case with brackets inside a string also holds an escaped quote followed by a bracket: a
  // count that took that quote for the end of the string would go wrong from there.
  const Case cases[] = {
      {"150,000 lists", "/invoke", invoke_body(nested(150000)), R"({"error":"the body nests deeper than 64 levels"})"},
      {"65 levels in all", "/invoke", invoke_body(nested(64)), R"({"error":"the body nests deeper than 64 levels"})"},
      {"64 levels in all", "/invoke", invoke_body(nested(63)), R"({"ok":)"},
      {"brackets inside a string", "/invoke", invoke_body("{\"a\":\"" + std::string(1000, '[') + "\\\"[\"}"), R"({"ok":)"},
      {"an event", "/emit", R"({"event":"x","payload":)" + nested(100000) + "}",
       R"({"error":"the body nests deeper than 64 levels"})"},
  };
  for (const Case& c : cases) {
    std::string r = request("POST", c.target, c.body);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the reply open.
    EXPECT_EQ(body_of(r).rfind(c.answer, 0), 0u) << c.name << ": " << r.substr(0, 200);
  }
  EXPECT_NE(request("GET", "/status").find("HTTP/1.1 200"), std::string::npos);
}

// Clients that connect again at once after each answer, many at a time, well
// below the connection limit: none is ever turned away.
TEST_F(TestHostTest, ManyConcurrentClientsAreNeverRefused) {
  // 32 clients with 150 requests each make 4800 connections, as request() opens a new one each
  // time.
  constexpr int CLIENTS = 32, REQUESTS = 150;
  std::atomic<int> ok{0};
  std::vector<std::string> refused;
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < REQUESTS; ++k) {
        std::string r = request("GET", "/status");
        if (r.rfind("HTTP/1.1 200", 0) == 0) {
          ++ok;
        } else {
          // The list is shared by all client threads, so it needs the lock; the count is atomic
          // and does not.
          std::lock_guard lock(mutex);
          refused.push_back(r.substr(0, 120));
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), CLIENTS * REQUESTS);
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
}

// Connections that trickle a byte now and then without ever finishing a
// request are closed at the deadline, so they cannot lock everyone else out.
TEST_F(TestHostTest, TricklingConnectionsAreClosedAtTheDeadline) {
  // A byte every 200 ms against a deadline of 1000 ms: a timeout that started again with each byte
  // would never close these connections, so the limit has to cover the whole request.
  host_->set_request_deadline(std::chrono::milliseconds(1000));
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < MAX_CONNECTIONS; ++i) idle.push_back(std::make_unique<Client>(host_->port()));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      // Failed sends are expected once the host has closed a connection, so the result is dropped.
      for (auto& c : idle) (void)c->try_send("G");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // A valid request gets through within a minute (at the deadline, here).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string answer;
  while (std::chrono::steady_clock::now() < until) {
    // Until the deadline frees the connections this call may be refused, so it is tried again
    // until one succeeds.
    answer = request("GET", "/status");
    if (answer.rfind("HTTP/1.1 200", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop.store(true);
  // The thread uses the same clients, so it ends before their answers are read.
  trickle.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 120);
  for (auto& c : idle) {
    std::string r = c->read_all();
    EXPECT_EQ(r.rfind("HTTP/1.1 408", 0), 0u) << r.substr(0, 120);
    EXPECT_NE(r.find("no whole request arrived in time"), std::string::npos);
  }
}

// Connections that never show the token hold no slot of the calls that do:
// with as many idle connections as there are slots, each opened again as soon
// as the host closes it at the deadline, every valid call is answered.
TEST_F(TestHostTest, IdleConnectionsNeverTakeTheSlotsOfValidCalls) {
  // Short, so that the idle connections are closed and opened again many times while the valid
  // calls run.
  host_->set_request_deadline(std::chrono::milliseconds(500));
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::vector<std::thread> idlers;
  for (size_t i = 0; i < MAX_CONNECTIONS; ++i)
    idlers.emplace_back([&] {
      while (!stop.load()) {
        // The client lives for one pass of the loop, so its socket is closed before the next
        // connection is opened.
        Client idle(host_->port());
        (void)idle.try_send("G");
        (void)idle.read_all();  // until the host closes it
        ++reopened;
      }
    });
  // Every idler has been closed once at least: they keep the host busy from here.
  ASSERT_TRUE(testing::wait_until([&] { return reopened.load() >= static_cast<int>(MAX_CONNECTIONS); }));
  constexpr int CALLS = 152;
  int ok = 0;
  std::string refusal;
  for (int i = 0; i < CALLS; ++i) {
    // This command has a canned reply, so the call measures admission to the host and not the work
    // of a real volume listing.
    std::string r = request("POST", "/invoke", R"({"window": "main", "command": "list_volumes"})");
    if (r.rfind("HTTP/1.1 200", 0) == 0)
      ++ok;
    else if (refusal.empty())
      refusal = r.substr(0, 120);
  }
  stop.store(true);
  // An idler sees the flag only after its current read ends, which is when the host closes that
  // connection.
  for (auto& t : idlers) t.join();
  EXPECT_EQ(ok, CALLS) << "the first refusal: " << refusal;
}

}  // namespace
}  // namespace vorlisk
