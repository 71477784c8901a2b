// The single-instance socket and the shutdown mark on Unix sockets.
//
// The message on the instance socket: u32 count, then per string a u32 length
// and its bytes (the arguments, then the working folder), all little-endian;
// at most MAX_MESSAGE_BYTES in all, so a stranger's bytes never decide a big
// allocation.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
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

#include "platform/os_error.h"
#include "platform/replace_guard.h"

namespace vorlisk {
namespace {

constexpr size_t MAX_MESSAGE_BYTES = 256 * 1024;
constexpr int PEER_TIMEOUT_MS = 2000;

bool fill_address(const std::string& path, sockaddr_un& addr, socklen_t& len, bool abstract) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return true;
}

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
      : fd_(fd), path_(std::move(path)), on_message_(std::move(on_message)), uid_(uid) {
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketListener() override {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (check_replaceable(path_, ExpectedFile::socket)) ::unlink(path_.c_str());
  }

 private:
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
          on_message_(std::move(*m));
        }
      }
      ::close(c);
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::function<void(InstanceMessage)> on_message_;
  uint32_t uid_;
  std::thread thread_;
};

}  // namespace

uint32_t current_user_id() { return static_cast<uint32_t>(::getuid()); }

std::optional<std::string> instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && runtime[0] == '/' ? std::string(runtime) + "/vorlisk"
                                                  : "/tmp/vorlisk-" + std::to_string(::getuid());
  return dir + "/instance.sock";
}

Status send_to_instance(const std::string& socket_path, const InstanceMessage& message) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(socket_path, addr, len, false)) return make_error("socket path too long");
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
  if (!dir.empty()) {
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // The folder must be ours and closed to others, or a stranger could plant
    // the socket.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
      return make_error("instance folder " + dir + " is not private to this user");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (send_to_instance(socket_path, message)) return InstanceClaim{nullptr, true};
    sockaddr_un addr;
    socklen_t len;
    if (!fill_address(socket_path, addr, len, false)) return make_error("socket path too long");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(os_error_text(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
      return InstanceClaim{std::make_unique<SocketListener>(fd, socket_path, std::move(on_message), expected_uid),
                           false};
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return make_error(os_error_text(err));
    // Nobody answered on the socket: a dead instance left it behind.
    if (Status stale = check_replaceable(socket_path, ExpectedFile::socket); !stale) return std::move(stale).take_error();
    ::unlink(socket_path.c_str());
  }
  return make_error("could not claim the instance socket");
}

std::string shutdown_mark_name(uint32_t uid) { return "vorlisk-shutdown-" + std::to_string(uid); }

void hold_shutdown_mark(const std::string& name) {
  static std::mutex mutex;
  static std::vector<std::string> held;
  std::lock_guard lock(mutex);
  for (const auto& h : held)
    if (h == name) return;
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(name, addr, len, true)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return;
  }
  held.push_back(name);  // the descriptor stays open until the process ends
}

bool shutdown_mark_present(const std::string& name) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(name, addr, len, true)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

std::optional<std::chrono::milliseconds> wait_for_shutdown_mark(const std::string& name,
                                                                std::chrono::milliseconds timeout) {
  if (!shutdown_mark_present(name)) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  while (shutdown_mark_present(name) && std::chrono::steady_clock::now() - start < timeout)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace vorlisk
