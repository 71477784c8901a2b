// vorlisk-test-host: the test host of the pages as a program.
//
//   vorlisk-test-host [--fake FILE] [--elevated yes|no]
//
// Prints "serving http://127.0.0.1:PORT token TOKEN" as its first line, keeps
// its state in the XDG folders like the desktop application (restoring the
// cached indexes there at start), and ends cleanly on SIGTERM or SIGINT.
// --fake names a JSON file {"command": {"ok": VALUE} | {"error": TEXT}} whose
// commands are answered from it instead of the dispatcher. --elevated fixes
// the process-elevation answer (tests run as root or not, as the machine has it).
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "app/restore.h"
#include "mft/ntfs_file.h"
#include "platform/file_reader.h"
#include "app/runtime.h"
#include "app/monitor_control.h"
#include "monitor/commands/monitor_body.h"
#include "platform/loopback_server.h"
#include "platform/memory_hint.h"
#include "platform/user_environment.h"
#include "settings/settings_store.h"
#include "test_host/test_host.h"

namespace {

bool keep_going() { return !vorlisk::termination_requested(); }

std::string to_hex(std::string_view bytes) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// The real environment with the elevation answer the host was started with.
struct FixedElevation final : vorlisk::LinuxUserEnvironment {
  explicit FixedElevation(bool answer) : elevated(answer) {}
  bool is_elevated() const override { return elevated; }
  bool elevated;
};

}  // namespace

int main(int argc, char** argv) {
  vorlisk::tune_allocator();
  using namespace vorlisk;
  FakeReplies fakes;
  std::optional<bool> elevated;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--elevated" && i + 1 < argc && (std::string(argv[i + 1]) == "yes" || std::string(argv[i + 1]) == "no")) {
      elevated = std::string(argv[++i]) == "yes";
    } else if (arg == "--fake" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::cerr << "vorlisk-test-host: cannot read " << argv[i] << "\n";
        return 2;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto parsed = parse_fake_replies(text);
      if (!parsed) {
        std::cerr << "vorlisk-test-host: " << parsed.error() << "\n";
        return 2;
      }
      fakes = std::move(*parsed);
    } else {
      std::cerr << "usage: vorlisk-test-host [--fake FILE] [--elevated yes|no]\n";
      return 2;
    }
  }
  catch_termination_signals();
  auto token = random_bytes(32);
  auto listener = LoopbackListener::bind_any_port();
  if (!token || !listener) {
    std::cerr << "vorlisk-test-host: " << (!token ? token.error() : listener.error()) << "\n";
    return 1;
  }
  auto hub = std::make_shared<EventHub>();
  AppOptions options;
  options.sink = hub;
  options.monitor_body = make_volume_monitor_body();
  follow_changes_as_the_program_does(options);
  // Files of drives whose volume is not mounted are read from the volume's records.
  PlatformSeams seams = real_platform()->seams();
  if (elevated) seams.environment = std::make_shared<const FixedElevation>(*elevated);
  options.platform = std::make_shared<const Platform>(with_ntfs_drive_files(std::move(seams)));
  AppHandle app = AppHandle::create(std::move(options));
  {
    TestHost host(app, hub, std::move(*listener), to_hex(*token), std::move(fakes));
    std::cout << fmt::format("serving {} token {}", host.url(), host.token()) << std::endl;
    Status restoring = app.spawn_background([](AppHandle a) { restore_cached_indexes(a); });
    if (!restoring) std::cerr << "cache restore not started: " << restoring.error() << std::endl;
    host.serve(keep_going);
  }
  stop_all_monitors(app.state());
  app.wait_background_threads();
  return 0;
}
