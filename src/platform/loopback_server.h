// A TCP listener on the loopback address only (127.0.0.1, a port the system
// picks) and its connections, for the test host of the pages. Every wait is
// bounded, so a silent peer can never hold a thread forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vorlisk {

class LoopbackConnection {
 public:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Reads what is there, waiting at most `timeout_ms`: the bytes read, 0 at the
  // end of the stream, or an error (a time-out is the error "timed out").
  Result<size_t> read_some(char* buf, size_t n, int timeout_ms);
  // Writes everything, each wait bounded by `timeout_ms`; never raises SIGPIPE.
  Status write_all(std::string_view bytes, int timeout_ms);
  // Ends both directions, so that a thread blocked on this connection returns.
  void shutdown();
  // Ends the sending side and reads away, without waiting, what the peer has
  // already sent, so that closing does not reset the connection and lose what
  // was written.
  void finish_without_reading_more();

 private:
  friend class LoopbackListener;
  int fd_;
};

// Which of a wait's sources have something: a connection to accept, and per
// connection given (in order) bytes or its end to read.
struct LoopbackReadiness {
  bool accept = false;
  std::vector<bool> readable;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a free port chosen by the system.
  static Result<std::unique_ptr<LoopbackListener>> bind_any_port();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or nullptr when none came within `timeout_ms`.
  Result<std::unique_ptr<LoopbackConnection>> accept(int timeout_ms);
  // Waits at most `timeout_ms` until a connection can be accepted or one of
  // `connections` can be read without waiting.
  LoopbackReadiness wait_for_input(const std::vector<const LoopbackConnection*>& connections, int timeout_ms) const;

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// `n` bytes from the system's random source.
Result<std::string> random_bytes(size_t n);

// Makes SIGTERM and SIGINT set a flag instead of ending the process.
void catch_termination_signals();
bool termination_requested();

}  // namespace vorlisk
