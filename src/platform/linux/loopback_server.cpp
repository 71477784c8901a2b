// Loopback TCP with poll-bounded reads, writes and accepts; getrandom for the
// random source; a signal handler that only stores a flag.
#include "platform/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/os_error.h"

namespace vorlisk {
namespace {

// 0: ready, else the errno (ETIMEDOUT for a time-out).
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    // poll also reports hang-ups and errors that were not asked for, so 0 promises no data, only
    // that the next call on the descriptor has something to return or report.
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

std::atomic<bool> g_terminate{false};

// Runs in signal context, where locks, allocation and most library calls are forbidden, so the
// rest of the program has to ask for the flag.
void on_termination(int) { g_terminate.store(true); }

}  // namespace

LoopbackConnection::~LoopbackConnection() { ::close(fd_); }

// A result of 0 for a non-empty buffer is no error: it means that the peer has closed its sending
// side. Fewer than n bytes is normal too.
Result<size_t> LoopbackConnection::read_some(char* buf, size_t n, int timeout_ms) {
  if (int err = wait_for(fd_, POLLIN, timeout_ms)) return make_error(err == ETIMEDOUT ? "timed out" : os_error_text(err));
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
}

// The timeout bounds each wait for room, not the whole write. send may take only a part: if it
// takes 4096 of 10000 bytes, the loop goes round again with the remaining 5904.
Status LoopbackConnection::write_all(std::string_view bytes, int timeout_ms) {
  while (!bytes.empty()) {
    if (int err = wait_for(fd_, POLLOUT, timeout_ms))
      return make_error(err == ETIMEDOUT ? "timed out" : os_error_text(err));
    // Without MSG_NOSIGNAL, a write to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default, instead of returning EPIPE.
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_error(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

void LoopbackConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void LoopbackConnection::finish_without_reading_more() {
  ::shutdown(fd_, SHUT_WR);
  // Closing a TCP socket with unread input makes Linux send a reset, which can cost the peer the
  // end of the answer. So what has already arrived is thrown away first, without waiting and for
  // at most 64 rounds of 4096 bytes (256 KiB).
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    break;
  }
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind_any_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below writes the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Kept aside because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, ntohs(addr.sin_port)));
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

Result<std::unique_ptr<LoopbackConnection>> LoopbackListener::accept(int timeout_ms) {
  int err = wait_for(fd_, POLLIN, timeout_ms);
  // A null pointer inside a successful result means that no connection came this time. Callers
  // must test the pointer as well as the result.
  if (err == ETIMEDOUT) return std::unique_ptr<LoopbackConnection>();
  if (err) return make_error(os_error_text(err));
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The client may have gone between poll and accept4, which is no fault of the listener.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return std::unique_ptr<LoopbackConnection>();
    return make_error(os_error_text(errno));
  }
  return std::make_unique<LoopbackConnection>(fd);
}

LoopbackReadiness LoopbackListener::wait_for_input(const std::vector<const LoopbackConnection*>& connections,
                                                   int timeout_ms) const {
  std::vector<pollfd> fds;
  fds.reserve(connections.size() + 1);
  // The listener takes slot 0, so connection i sits in slot i + 1: with three connections,
  // readable[2] comes from fds[3].
  fds.push_back({fd_, POLLIN, 0});
  for (const LoopbackConnection* c : connections) fds.push_back({c->fd_, POLLIN, 0});
  LoopbackReadiness ready;
  ready.readable.assign(connections.size(), false);
  int r;
  while ((r = ::poll(fds.data(), fds.size(), timeout_ms)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return ready;
  ready.accept = fds[0].revents != 0;
  // Hang-ups and errors count as readable, so that the caller's next read meets them.
  for (size_t i = 0; i < connections.size(); ++i) ready.readable[i] = fds[i + 1].revents != 0;
  return ready;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

void catch_termination_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool termination_requested() { return g_terminate.load(); }

}  // namespace vorlisk
