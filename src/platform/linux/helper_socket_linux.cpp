// Unix domain stream sockets for the helper connection. Each ByteStream owns its
// descriptor and closes it when destroyed; the listener owns its own and removes
// its socket file when destroyed. Writes use MSG_NOSIGNAL so that a helper gone
// away is a failed write, not a signal that ends the process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/helper_socket.h"

#include "platform/os_error.h"
#include "platform/replace_guard.h"

namespace vorlisk {
namespace {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { close(fd_); }

  void cut() override { ::shutdown(fd_, SHUT_RDWR); }

  StreamIo read_some(void* buf, size_t n) override {
    for (;;) {
      std::optional<std::chrono::milliseconds> wait;
      if (read_bound_.count() > 0) wait = read_bound_;
      bool until_deadline = false;
      if (read_deadline_) {
        // Rounded up, so that the wait never ends before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*read_deadline_ - std::chrono::steady_clock::now());
        left = std::max(std::chrono::milliseconds{0}, left);
        until_deadline = !wait || left < *wait;
        if (until_deadline) wait = left;
      }
      if (!wait || readable_within(*wait)) break;
      // A wait for the deadline that the timer ended a moment early waits
      // out the rest: the read never fails as stalled before its deadline.
      if (until_deadline && std::chrono::steady_clock::now() < *read_deadline_) continue;
      StreamIo io = failure(ETIMEDOUT);
      io.stalled = true;
      return io;
    }
    for (;;) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got >= 0) return StreamIo{static_cast<size_t>(got), false, {}};
      if (errno == EINTR) continue;
      return failure(errno);
    }
  }

  StreamIo write_some(const void* buf, size_t n) override {
    const bool bounded = write_bound_.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + write_bound_;
    for (;;) {
      // Bounded, the send never blocks: it puts what there is room for now,
      // and the wait for room is the poll's.
      ssize_t put = send(fd_, buf, n, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
      if (put >= 0) return StreamIo{static_cast<size_t>(put), false, {}};
      if (errno == EINTR) continue;
      if (!bounded || (errno != EAGAIN && errno != EWOULDBLOCK)) return failure(errno);
      if (writable_before(deadline)) continue;
      cut();
      StreamIo io = failure(ETIMEDOUT);
      io.stalled = true;
      return io;
    }
  }

 private:
  // Whether a byte, the end of the stream or an error is there within `bound`
  // (a signal that interrupts the wait does not extend it).
  bool readable_within(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return true;  // the read itself reports the failure
    }
  }

  // Whether there is room to write (or an error to report) before `deadline`.
  bool writable_before(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      // Rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc == 0) continue;  // the timer may end a moment early: the loop waits out the rest
      if (errno != EINTR) return true;  // the send itself reports the failure
    }
  }

  static StreamIo failure(int err) {
    return StreamIo{0, err == EPIPE || err == ECONNRESET, os_error_text(err)};
  }
  int fd_;
};

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return make_error(os_error_text(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

HelperEndpoint default_helper_endpoint() {
  const char* env = std::getenv(HELPER_SOCKET_ENV);
  return HelperEndpoint{env && *env ? std::string(env) : std::string(DEFAULT_HELPER_SOCKET), 0};
}

Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) {
  Result<sockaddr_un> addr = address_of(endpoint.socket_path);
  if (!addr) return std::move(addr).take_error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  auto stream = std::make_unique<SocketStream>(fd);  // owns fd from here on
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return make_error(os_error_text(errno));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return make_error(os_error_text(errno));
  if (cred.uid != endpoint.required_peer_uid) {
    return make_error("helper socket peer runs as uid " + std::to_string(cred.uid) + " (expected " +
                      std::to_string(endpoint.required_peer_uid) + ")");
  }
  stream->set_read_bound(endpoint.reply_stall);
  return std::unique_ptr<ByteStream>(std::move(stream));
}

bool helper_socket_answers(const HelperEndpoint& endpoint) {
  Result<sockaddr_un> addr = address_of(endpoint.socket_path);
  if (!addr) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc == 0;
}

HelperListener::~HelperListener() {
  if (fd_ >= 0) {
    close(fd_);
    if (check_replaceable(path_, ExpectedFile::socket)) unlink(path_.c_str());
  }
}

HelperListener::HelperListener(HelperListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Result<HelperListener> HelperListener::listen(const std::string& socket_path) {
  Result<sockaddr_un> addr = address_of(socket_path);
  if (!addr) return std::move(addr).take_error();
  // Only a stale socket is removed before the bind; anything else stays.
  if (Status stale = check_replaceable(socket_path, ExpectedFile::socket); !stale) return std::move(stale).take_error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  unlink(socket_path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    return make_error(os_error_text(err));
  }
  return HelperListener(fd, socket_path);
}

Result<HelperListener> HelperListener::listen_service(const std::string& socket_path) {
  size_t slash = socket_path.rfind('/');
  std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : socket_path.substr(0, slash);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return make_error(os_error_text(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error(folder + " is not a folder owned by uid " + std::to_string(geteuid()) +
                      " that only its owner can write");
  }
  Result<HelperListener> listener = listen(socket_path);
  if (!listener) return listener;
  if (chmod(socket_path.c_str(), 0666) != 0) return make_error(os_error_text(errno));
  return listener;
}

void HelperListener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<HelperListener::Accepted> HelperListener::accept() {
  int fd;
  do {
    fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(os_error_text(errno));
  Accepted out;
  out.stream = std::make_unique<SocketStream>(fd);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return make_error(os_error_text(errno));
  out.peer_uid = cred.uid;
  return out;
}

}  // namespace vorlisk
