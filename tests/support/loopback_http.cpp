/*
 * Serves prepared HTTP answers on a loopback port. The constructor listens and starts the acceptor
 * thread, which gives each connection its own thread; that one reads a request head, records the
 * path, sends the matching answer and closes. mutex_ covers the answers and paths shared with the
 * test, and the waiting loops poll stopping_ so that destruction need not sit out a long delay.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vorlisk::testing {
namespace {

// Checked before each read of up to 4096 bytes, so a head can end up to 4095 bytes above it.
constexpr size_t MAX_HEAD_BYTES = 16 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Other";
  }
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a connection closed by the client an error here instead of a SIGPIPE that
    // could end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  // Joined first because it adds to connections_; afterwards the list no longer changes and needs
  // no lock.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::serve(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<std::string> LoopbackHttpServer::requested_paths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD_BYTES && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  // In "GET /a HTTP/1.1" the next space is at 6, so two characters from 4 give "/a". Other methods
  // leave the path empty.
  if (head.rfind("GET ", 0) == 0) path = head.substr(4, head.find(' ', 4) - 4);
  HttpAnswer answer{404, "not found", "text/plain", {}, {}};
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(path);
    // Copied under the lock, so the delay and the sending run without it.
    if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
  }
  const auto until = std::chrono::steady_clock::now() + answer.delay;
  while (std::chrono::steady_clock::now() < until && !stopping_)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!stopping_) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    if (answer.status != 204) {
      out += "Content-Type: " + answer.content_type + "\r\n";
      out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // Content-Length keeps the full size: a body of 100 cut after 40 announces 100 and sends 40,
    // which the client sees as a broken transfer.
    const std::string body =
        answer.status == 204 ? std::string() : answer.body.substr(0, answer.cut_after.value_or(answer.body.size()));
    if (answer.drip_every.count() == 0) {
      out += body;
      send_all(fd, out.data(), out.size());
    } else if (send_all(fd, out.data(), out.size())) {
      for (size_t i = 0; i < body.size() && !stopping_; ++i) {
        const auto next = std::chrono::steady_clock::now() + answer.drip_every;
        while (std::chrono::steady_clock::now() < next && !stopping_)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!send_all(fd, body.data() + i, 1)) break;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vorlisk::testing
