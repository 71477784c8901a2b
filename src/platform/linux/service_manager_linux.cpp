// The notify protocol is one datagram on a Unix socket; an abstract socket name
// starts with "@", which stands for the leading 0 byte. The stop signal is taken
// by sigwait on a detached thread, so the handler runs as ordinary code, not in
// a signal context; every thread started after it has the signal blocked.
#include "platform/service_manager.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/os_error.h"

namespace vorlisk {

bool started_by_service_manager() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

Status send_service_notice(const std::string& socket_name, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_name.size() < 2 || socket_name.size() >= sizeof addr.sun_path ||
      (socket_name[0] != '/' && socket_name[0] != '@')) {
    return make_error(os_error_text(EINVAL));
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;  // the path's terminating 0
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  ssize_t sent;
  do {
    sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (sent < 0) return make_error(os_error_text(err));
  return {};
}

Status notify_service_manager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return {};
  return send_service_notice(name, state);
}

namespace {

// The thread that waits for the stop signal, once it runs. A signal that lands
// on a thread still letting SIGTERM through (one a library started before the
// mask was set) is handed on to it, so it never takes the default action of
// ending the process unreported.
std::atomic<bool> g_waiter_running{false};
std::atomic<bool> g_stop_pending{false};
pthread_t g_waiter{};

void hand_on_stop_signal(int) {
  int saved = errno;
  g_stop_pending.store(true);
  if (g_waiter_running.load()) pthread_kill(g_waiter, SIGTERM);
  errno = saved;
}

}  // namespace

Status on_stop_signal(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return make_error(os_error_text(err));
  struct sigaction action {};
  action.sa_handler = hand_on_stop_signal;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &action, nullptr) != 0) return make_error(os_error_text(errno));
  try {
    std::thread([set, handler = std::move(handler)] {
      g_waiter = pthread_self();
      g_waiter_running.store(true);
      // A signal handed on before this thread ran is only marked; one handed on
      // after it is pending here (blocked) and sigwait takes it.
      if (!g_stop_pending.load()) {
        int sig = 0;
        while (sigwait(&set, &sig) != 0 || sig != SIGTERM) {
        }
      }
      handler();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace vorlisk
