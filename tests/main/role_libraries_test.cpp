// Which libraries the roles of the built executable map. The desktop layer is a
// module that the desktop role alone opens, so a running helper (the console
// role and the service role) maps no GTK, GDK, GObject, GIO, WebKit,
// JavaScriptCore, AppIndicator or GStreamer library, and no console mode can
// (the executable needs none of them). Nor does any of them map the HTTP
// library, which only the update's check and download load, nor the libraries
// that only some modes open when they need them (the page decoder, the
// updater's signature check, the archive reader of office documents with the
// compression and cryptography libraries it needs) or only a helper program
// links (the PDF parser). The service role
// stops on SIGTERM: it reports stopping to the service manager's notify socket
// and ends with 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::wait_until;

// The file names that are desktop libraries.
bool is_desktop_library(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  static const char* const prefixes[] = {"libgtk-",       "libgdk-",         "libgdk_pixbuf", "libgobject-",
                                         "libgio-",       "libwebkit2gtk",   "libjavascriptcoregtk",
                                         "libayatana-",   "libappindicator", "libdbusmenu-",  "libgst"};
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// The shared objects mapped by a running process.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) found.insert(path);
  }
  return found;
}

// The HTTP library and the program's module around it.
bool is_http_library(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.rfind("libcurl", 0) == 0 || name.rfind("vorlisk-http", 0) == 0;
}

// The libraries that only the modes which use them open, on first use, and
// the PDF library, which only the PDF text helper links.
bool is_opened_on_use(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  for (const char* p : {"libsodium", "libbrotlidec", "libbrotlicommon", "libpoppler", "libzip", "libcrypto", "libbz2"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// The libraries of `libraries` that `is_one` names, a line each.
template <class IsOne>
std::string listed_ones(const std::set<std::string>& libraries, IsOne is_one) {
  std::string out;
  for (const auto& l : libraries)
    if (is_one(l)) out += "  " + l + "\n";
  return out;
}

std::string opened_on_use_ones(const std::set<std::string>& libraries) { return listed_ones(libraries, is_opened_on_use); }
std::string desktop_ones(const std::set<std::string>& libraries) { return listed_ones(libraries, is_desktop_library); }
std::string http_ones(const std::set<std::string>& libraries) { return listed_ones(libraries, is_http_library); }

// The shared objects that the loader reported loading in an LD_DEBUG=files
// log ("file=NAME [0];  needed by ..." or "... dynamically loaded by ...").
std::set<std::string> loaded_by_log(const std::string& log) {
  std::set<std::string> found;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("file=");
    if (at == std::string::npos) continue;
    at += 5;
    size_t end = line.find_first_of(" \t", at);
    found.insert(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return found;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool has_libc(const std::set<std::string>& libraries) {
  for (const auto& l : libraries)
    if (l.find("/libc.so") != std::string::npos) return true;
  return false;
}

// A datagram socket bound at a path: the service manager's end of the notify
// protocol.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~NotifyReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next notice, waited for up to a minute.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return "<nothing within a minute>";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<receive failed>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class RoleLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLISK_EXE
    GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
    exe_ = VORLISK_EXE;
#endif
  }
  std::string exe_;
  testing::TempDir dir_;
};

TEST_F(RoleLibraries, RunningHelperConsoleMapsNoDesktopLibrary) {
  std::string socket = dir_.file("run/helper.sock");
  ChildProcess helper({exe_, "--service-console", "--socket", socket}, {"PATH=/usr/bin:/bin"}, dir_.file("out.txt"),
                      dir_.file("err.txt"));
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(wait_until([&] { return is_socket(socket); }))
      << "the helper did not listen: " << testing::read_file_bytes(dir_.file("err.txt"));
  EXPECT_EQ(testing::read_file_bytes(dir_.file("out.txt")), "Vorlisk helper serving on " + socket + " (Ctrl+C to stop)\n");
  std::set<std::string> libraries = mapped_libraries(helper.pid());
  ASSERT_TRUE(has_libc(libraries)) << "the maps were not read";
  EXPECT_EQ(desktop_ones(libraries), "") << libraries.size() << " libraries mapped";
  EXPECT_EQ(http_ones(libraries), "") << libraries.size() << " libraries mapped";
}

TEST_F(RoleLibraries, HashLoadsNoHttpLibrary) {
  // Every object the loader brings in, at the start and by any later dlopen,
  // is in its LD_DEBUG=files log.
  const std::string file = dir_.file("three.txt");
  std::ofstream(file) << "abc";
  ChildProcess hash({exe_, "--hash", file}, {"PATH=/usr/bin:/bin", "LD_DEBUG=files"}, dir_.file("out.txt"),
                    dir_.file("err.txt"));
  ASSERT_TRUE(hash.started());
  std::optional<testing::ChildExit> end = hash.wait();
  ASSERT_TRUE(end.has_value() && end->exited) << "--hash did not end";
  EXPECT_EQ(end->code, 0) << testing::read_file_bytes(dir_.file("err.txt"));
  std::set<std::string> loaded = loaded_by_log(testing::read_file_bytes(dir_.file("err.txt")));
  ASSERT_TRUE(has_libc(loaded) || loaded.count("libc.so.6")) << "the loader's log was not read";
  EXPECT_EQ(http_ones(loaded), "") << loaded.size() << " objects loaded";
  EXPECT_EQ(desktop_ones(loaded), "") << loaded.size() << " objects loaded";
  EXPECT_EQ(opened_on_use_ones(loaded), "") << loaded.size() << " objects loaded";
}

TEST_F(RoleLibraries, ExecutableNeedsNoDesktopLibrary) {
  // ldd lists every library the loader maps for the executable, needed ones of
  // needed ones included: what every console mode maps (none opens a module).
  std::FILE* p = ::popen(("ldd '" + exe_ + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> libraries;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream words(line);
    std::string word;
    while (words >> word)
      if (word.find(".so") != std::string::npos) libraries.insert(word);
  }
  EXPECT_EQ(::pclose(p), 0);
  ASSERT_TRUE(has_libc(libraries) || libraries.count("libc.so.6")) << "ldd listed nothing";
  EXPECT_EQ(desktop_ones(libraries), "");
  EXPECT_EQ(http_ones(libraries), "");
  EXPECT_EQ(opened_on_use_ones(libraries), "");
}

TEST_F(RoleLibraries, ServiceStopsOnSigtermAfterReportingIt) {
  std::string notify = dir_.file("notify.sock");
  NotifyReceiver manager(notify);
  ASSERT_TRUE(manager.bound());
  std::string socket = dir_.file("run/helper.sock");
  ChildProcess service({exe_, "--service", "--socket", socket}, {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + notify},
                       dir_.file("out.txt"), dir_.file("err.txt"));
  ASSERT_TRUE(service.started());
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=running");
  ASSERT_TRUE(wait_until([&] { return is_socket(socket); }))
      << "the service did not listen: " << testing::read_file_bytes(dir_.file("err.txt"));
  std::set<std::string> libraries = mapped_libraries(service.pid());
  ASSERT_TRUE(has_libc(libraries)) << "the maps were not read";
  EXPECT_EQ(desktop_ones(libraries), "") << libraries.size() << " libraries mapped";

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopped");
  std::optional<testing::ChildExit> end = service.wait();
  ASSERT_TRUE(end.has_value()) << "still running a minute after SIGTERM";
  EXPECT_TRUE(end->exited) << "ended by signal " << end->signal;
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(testing::read_file_bytes(dir_.file("err.txt")), "");
}

}  // namespace
}  // namespace vorlisk
