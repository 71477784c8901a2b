// A tiny HTTP/1.1 server on 127.0.0.1 for the updater tests: fixed answers by
// path, optionally late, dripping or cut short, one thread per connection, every request
// path recorded. Each connection is closed after its answer. Bounded: request
// heads of at most 16 KiB, and stopping ends every wait within a few ms.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlisk::testing {

struct HttpAnswer {
  HttpAnswer() = default;
  HttpAnswer(int status_code, std::string body_bytes, std::string type = "application/json",
             std::chrono::milliseconds wait = {}, std::optional<size_t> cut = {})
      : status(status_code), body(std::move(body_bytes)), content_type(std::move(type)), delay(wait), cut_after(cut) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before anything is sent
  // Send only this many bytes of the body (the announced length stays whole).
  std::optional<size_t> cut_after;
  // When set, the body goes out one byte per this interval.
  std::chrono::milliseconds drip_every{0};
};

// How long a stalled answer is held back: far past any bound a test gives the
// program, yet short of the test's own time-out, so a bound that is not applied
// shows as a late reply rather than a hang. Stopping the server ends the wait.
inline constexpr std::chrono::milliseconds STALL_FOR = std::chrono::minutes(2);

// `answer`, sent only once STALL_FOR has passed: a peer that does not answer.
inline HttpAnswer stalled(HttpAnswer answer) {
  answer.delay = STALL_FOR;
  return answer;
}

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}" without a trailing slash.
  std::string base_url() const;
  // The answer for `path`; any other path is answered 404.
  void serve(const std::string& path, HttpAnswer answer);
  std::vector<std::string> requested_paths() const;

 private:
  void accept_loop();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, HttpAnswer> answers_;
  std::vector<std::string> requested_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vorlisk::testing
