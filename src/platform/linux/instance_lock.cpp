// The single-instance socket and the shutdown mark: a Unix socket and two
// flock'd files in the user's private runtime folder.
//
// The message on the instance socket: u32 count, then per string a u32 length
// and its bytes (the arguments, then the working folder), all little-endian;
// at most MAX_MESSAGE_BYTES in all, so a stranger's bytes never decide a big
// allocation.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/replace_guard.h"

namespace vorlisk {
namespace {

constexpr size_t MAX_MESSAGE_BYTES = 256 * 1024;
constexpr int PEER_TIMEOUT_MS = 2000;
constexpr int CLAIM_LOCK_WAIT_MS = 10000;
// Starts that wait for the handler; more, while the windows are being built,
// would all ask for the same thing.
constexpr size_t MAX_WAITING_MESSAGES = 16;

bool fill_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Whether a connect to the socket file is refused: nobody listens on it.
bool connect_refused(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len)) != 0 && errno == EINTR) {
  }
  bool refused = rc != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// An exclusive flock on a file next to the socket, held while the object lives.
class ClaimLock {
 public:
  static Result<ClaimLock> take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("instance lock " + path + ": " + os_error_text(errno));
    // Holders only connect and bind, so the wait is short; the bound keeps a
    // stopped holder from hanging every start.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLAIM_LOCK_WAIT_MS);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until) {
        ::close(fd);
        return make_error("instance lock " + path + " is held by another start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ClaimLock(fd);
  }
  ClaimLock(ClaimLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ClaimLock& operator=(ClaimLock&&) = delete;
  ~ClaimLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit ClaimLock(int fd) : fd_(fd) {}
  int fd_;
};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string encode(const InstanceMessage& m) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(m.args.size() + 1));
  for (const auto& a : m.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<uint32_t>(m.cwd.size()));
  out += m.cwd;
  return out;
}

std::optional<InstanceMessage> decode(std::string_view bytes) {
  auto get_u32 = [&](uint32_t& v) {
    if (bytes.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    bytes.remove_prefix(4);
    return true;
  };
  uint32_t count;
  if (!get_u32(count) || count == 0 || count > bytes.size() / 4 + 1) return std::nullopt;
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len;
    if (!get_u32(len) || len > bytes.size()) return std::nullopt;
    strings.emplace_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  if (!bytes.empty()) return std::nullopt;
  InstanceMessage m;
  m.cwd = std::move(strings.back());
  strings.pop_back();
  m.args = std::move(strings);
  return m;
}

bool read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, PEER_TIMEOUT_MS) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > MAX_MESSAGE_BYTES) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(int fd, std::string path, std::function<void(InstanceMessage)> on_message, uint32_t uid)
      : fd_(fd), path_(std::move(path)), uid_(uid) {
    set_handler(std::move(on_message));
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketListener() override {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    {
      // Under the claim lock, so that a start that has just found this socket
      // stale and bound its own never loses it to this unlink.
      auto lock = ClaimLock::take(path_ + ".lock");
      ::close(fd_);
      if (check_replaceable(path_, ExpectedFile::socket)) ::unlink(path_.c_str());
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void set_handler(std::function<void(InstanceMessage)> on_message) override {
    std::lock_guard lock(handler_mutex_);
    on_message_ = std::move(on_message);
    if (!on_message_) return;
    for (auto& m : waiting_) on_message_(std::move(m));
    waiting_.clear();
  }

 private:
  // Under the mutex, so a message taken while the handler is being set comes
  // after the waiting ones.
  void deliver(InstanceMessage m) {
    std::lock_guard lock(handler_mutex_);
    if (on_message_)
      on_message_(std::move(m));
    else if (waiting_.size() < MAX_WAITING_MESSAGES)
      waiting_.push_back(std::move(m));
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      std::string bytes;
      bool trusted = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid_;
      if (trusted && read_all(c, bytes)) {
        if (auto m = decode(bytes)) {
          char ack = 1;
          (void)!::send(c, &ack, 1, MSG_NOSIGNAL);
          deliver(std::move(*m));
        }
      }
      ::close(c);
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::mutex handler_mutex_;
  std::function<void(InstanceMessage)> on_message_;
  std::vector<InstanceMessage> waiting_;
  uint32_t uid_;
  std::thread thread_;
};

}  // namespace

namespace {

Status make_private_folder(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // The folder must be ours and closed to others, or a stranger could plant
  // the socket or hold the locks.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return make_error("instance folder " + dir + " is not private to this user" +
                      (::lstat(dir.c_str(), &st) == 0 && st.st_uid != ::getuid()
                           ? " (another account made it)"
                           : ""));
  return {};
}

}  // namespace

std::optional<std::string> runtime_folder() {
  const std::string uid = std::to_string(::getuid());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return "/tmp/vorlisk-" + uid;
  // Another account's runtime folder (an elevated start is handed the user's):
  // a name of this uid's own beside the user's "vorlisk".
  struct stat st {};
  bool others = ::stat(runtime, &st) == 0 && st.st_uid != ::getuid();
  return std::string(runtime) + (others ? "/vorlisk-" + uid : "/vorlisk");
}

Result<std::string> private_runtime_folder() {
  auto dir = runtime_folder();
  if (!dir) return make_error("no runtime folder");
  if (Status ok = make_private_folder(*dir); !ok) return std::move(ok).take_error();
  return *dir;
}

std::optional<std::string> instance_socket_path() {
  auto dir = runtime_folder();
  if (!dir) return std::nullopt;
  return *dir + "/instance.sock";
}

std::optional<std::string> shutdown_mark_path() {
  auto dir = runtime_folder();
  if (!dir) return std::nullopt;
  return *dir + "/shutdown.lock";
}


Status send_to_instance(const std::string& socket_path, const InstanceMessage& message) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(socket_path, addr, len)) return make_error("socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  std::string bytes = encode(message);
  bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::shutdown(fd, SHUT_WR);
  // The instance answers one byte once it has taken the message.
  char ack = 0;
  pollfd p{fd, POLLIN, 0};
  bool acked = sent && ::poll(&p, 1, PEER_TIMEOUT_MS) > 0 && ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  if (!acked) return make_error("the running instance did not take the message");
  return {};
}

Result<InstanceClaim> claim_single_instance(const std::string& socket_path, const InstanceMessage& message,
                                            std::function<void(InstanceMessage)> on_message,
                                            uint32_t expected_uid) {
  std::string dir = socket_path.substr(0, socket_path.rfind('/'));
  if (!dir.empty())
    if (Status ok = make_private_folder(dir); !ok) return std::move(ok).take_error();
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(socket_path, addr, len)) return make_error("socket path too long");
  // Every start, and an instance removing its socket, holds the claim lock
  // from its first look at the socket to its bind (or removal), so a socket
  // file seen here is either listening or left by a dead instance.
  auto lock = ClaimLock::take(socket_path + ".lock");
  if (!lock) return std::move(lock).take_error();

  if (send_to_instance(socket_path, message)) return InstanceClaim{nullptr, true};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  auto try_bind = [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno; };
  int err = try_bind();
  if (err == EADDRINUSE) {
    // Only a socket that refuses connections is stale; a live one that did not
    // take the message is an instance of its own.
    if (connect_refused(addr, len)) {
      if (Status stale = check_replaceable(socket_path, ExpectedFile::socket); !stale) {
        ::close(fd);
        return std::move(stale).take_error();
      }
      ::unlink(socket_path.c_str());
      err = try_bind();
    } else {
      ::close(fd);
      return make_error("an instance runs on " + socket_path + " but did not take the message");
    }
  }
  if (err == 0 && ::listen(fd, 16) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return InstanceClaim{
      std::make_unique<SocketListener>(fd, socket_path, std::move(on_message), expected_uid), false};
}

void hold_shutdown_mark(const std::string& path) {
  static std::mutex mutex;
  static std::vector<std::string> held;
  std::lock_guard lock(mutex);
  for (const auto& h : held)
    if (h == path) return;
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty() || !make_private_folder(dir)) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // Shared, so that two exiting instances can both hold it; a starting one
  // tests it with an exclusive try, which fails while any holder lives.
  int rc;
  while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return;
  }
  held.push_back(path);  // the descriptor stays open until the process ends
}

bool shutdown_mark_present(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  struct stat st {};
  // A mark counts only in a folder of this user that nobody else can enter.
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0)
    return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
              errno == EWOULDBLOCK;
  ::close(fd);  // also drops the exclusive lock when it was had
  return held;
}

std::optional<std::chrono::milliseconds> wait_for_shutdown_mark(const std::string& path,
                                                                std::chrono::milliseconds timeout) {
  if (!shutdown_mark_present(path)) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  while (shutdown_mark_present(path) && std::chrono::steady_clock::now() - start < timeout)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace vorlisk
