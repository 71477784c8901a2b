// The helper's connection: on the home platform a duplex named pipe, here a Unix
// domain stream socket in a root-owned folder under /run. The client trusts a
// reply only after the kernel has told it who the peer is (SO_PEERCRED) and that
// peer runs as the required user (root for the real helper); tests name another
// socket path and the uid they expect, so no test depends on who runs it.
//
// The socket path is VORLISK_HELPER_SOCKET when that is set and not empty, else
// /run/vorlisk/helper.sock.
#pragma once

#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace vorlisk {

inline constexpr const char* DEFAULT_HELPER_SOCKET = "/run/vorlisk/helper.sock";
inline constexpr const char* HELPER_SOCKET_ENV = "VORLISK_HELPER_SOCKET";

// What one read or write did: `bytes` moved, or a failure with the system's error
// text, `broken` when it means the peer has gone (a broken pipe or a reset
// connection). A read of 0 bytes without a failure is the end of the stream.
struct StreamIo {
  size_t bytes = 0;
  bool broken = false;
  std::string error;
  bool stalled = false;  // the read bound passed without a byte

  bool failed() const { return !error.empty(); }
};

// One open connection; closing is destruction. Used by one thread at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is there, the stream ends or a read fails.
  // With a read bound set, a read that gets no byte within the bound fails with
  // `stalled` and the system's text of ETIMEDOUT ("Connection timed out (os
  // error 110)"), so a peer that stops sending can never hold the reader.
  virtual StreamIo read_some(void* buf, size_t n) = 0;
  // Writes up to `n` bytes (at least one unless it fails). Never raises SIGPIPE.
  // With a write bound set, a write that can put no byte within the bound fails
  // with `stalled` and the text of ETIMEDOUT, and ends the connection both ways
  // (a reply cut mid-frame cannot be taken up again), so a peer that stops
  // reading can never hold the writer.
  virtual StreamIo write_some(const void* buf, size_t n) = 0;

  // The bound of every later read_some; zero (the start) waits without limit.
  // Streams that cannot wait (in-memory ones) ignore it.
  void set_read_bound(std::chrono::milliseconds bound) { read_bound_ = bound; }
  std::chrono::milliseconds read_bound() const { return read_bound_; }
  // A time after which every read fails as stalled, however the bytes before
  // it trickled in (none: no such time). Streams that cannot wait ignore it.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { read_deadline_ = deadline; }
  // The same `within` from now, on the steady clock that the stream's waits count on.
  void set_read_deadline_within(std::chrono::milliseconds within) {
    read_deadline_ = std::chrono::steady_clock::now() + within;
  }
  std::optional<std::chrono::steady_clock::time_point> read_deadline() const { return read_deadline_; }
  // The bound of every later write_some; zero (the start) waits without limit.
  void set_write_bound(std::chrono::milliseconds bound) { write_bound_ = bound; }
  std::chrono::milliseconds write_bound() const { return write_bound_; }
  // Ends the connection both ways at once, from any thread: a read or write
  // waiting in it now, and every later one, ends or fails at once. The stream
  // stays to be destroyed by its owner. Streams without a peer ignore it.
  virtual void cut() {}

 protected:
  std::chrono::milliseconds read_bound_{0};
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::chrono::milliseconds write_bound_{0};
};

// How long the client waits for bytes of the helper that make no progress: the
// heartbeat sends a Progress every 250 ms during a scan, so a helper silent for
// this long has stopped.
inline constexpr std::chrono::milliseconds HELPER_REPLY_STALL{30'000};

struct HelperEndpoint {
  std::string socket_path;
  uint32_t required_peer_uid = 0;  // the helper runs as root
  // The read bound of a connection to it (ByteStream::set_read_bound).
  std::chrono::milliseconds reply_stall = HELPER_REPLY_STALL;
};

// The endpoint of this machine's helper (the socket path from the environment).
HelperEndpoint default_helper_endpoint();

// The group whose members may use the helper besides root.
inline constexpr const char* HELPER_GROUP = "vorlisk";

// Connects to the endpoint and checks the peer's uid. Errors: the system's error
// text of the failed connect ("No such file or directory (os error 2)"), or
// "helper socket peer runs as uid {} (expected {})". The stream's read bound is
// the endpoint's `reply_stall`.
Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint);

// Whether a helper listens at the endpoint's socket path now: connects for a
// moment without waiting (a full backlog counts as not answering) and closes at
// once without sending anything, so the helper sees a client that leaves without
// a request. False for a missing path, a stale socket file nobody listens on, a
// regular file or a folder. The peer's uid is not checked: nothing is trusted
// from the connection.
bool helper_socket_answers(const HelperEndpoint& endpoint);

// The listening side (the helper service, and the in-test servers).
class HelperListener {
 public:
  ~HelperListener();
  HelperListener(HelperListener&& other) noexcept;
  HelperListener& operator=(HelperListener&&) = delete;
  HelperListener(const HelperListener&) = delete;

  // Binds and listens at `socket_path`, replacing a stale socket file there.
  static Result<HelperListener> listen(const std::string& socket_path);
  // The helper service's socket: its folder is created (mode 0755) when missing
  // and must be a real folder owned by this process's user that no one else can
  // write, so no other user can put a socket of their own in its place; the
  // socket itself is open to every local user (the server checks each peer).
  // Errors: the system's text, or "{folder} is not a folder owned by uid {}
  // that only its owner can write".
  static Result<HelperListener> listen_service(const std::string& socket_path);

  // Blocks until a client connects; answers its stream (with no read bound)
  // and its uid.
  struct Accepted {
    std::unique_ptr<ByteStream> stream;
    uint32_t peer_uid = 0;
  };
  Result<Accepted> accept();
  // Makes a blocked or later accept() fail at once (the server's orderly end).
  // Safe to call from another thread while accept() waits.
  void shutdown();

 private:
  explicit HelperListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vorlisk
