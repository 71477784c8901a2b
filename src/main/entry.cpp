// The role table and the order of the entry's steps.
#include "main/entry.h"

#include <fmt/format.h>

#include <ostream>

#include "mft/ntfs_file.h"
#include "common/version.h"
#include "platform/file_reader.h"
#include "platform/loopback_server.h"
#include "platform/platform_info.h"
#include "platform/process_control.h"
#include "platform/process_wait.h"
#include "service/helper_install.h"
#include "service/server/service_roles.h"
#include "settings/settings_store.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The role bodies share the RoleBody signature so that they fit the table; parameters that a role
// has no use for stay unnamed.
int restore_role(const std::vector<std::string>&, ConsoleIo io, const std::shared_ptr<const Platform>& platform) {
  return run_restore(io, *platform);
}
// Arguments are the system's bytes; the program works on their text form.
int hash_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform) {
  // Index 2 exists because the table demands one parameter for --hash: `vorlisk --hash a.txt` has
  // three arguments, and 3 - 2 = 1 meets the minimum.
  return run_hash(from_system_bytes(args.at(2)), io, *platform);
}
int bench_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform) {
  BenchEnvironment env;
  env.platform = platform;
  std::vector<std::string> words;
  // Words start after the selector, so words[0] is the target; the table's minimum of one
  // parameter keeps the list from being empty.
  for (size_t i = 2; i < args.size(); ++i) words.push_back(from_system_bytes(args[i]));
  // Only exactly two words select the watch here. `--bench C watch` takes over the signals, while
  // `--bench C watch logs` has three words and leaves Ctrl+C as it was.
  if (words.size() == 2 && words[1] == "watch") {
    // Ctrl+C ends the watch with its last line rather than the process.
    catch_termination_signals();
    // The watch polls this callback, so a signal only needs to be recorded and the watch can still
    // finish its output.
    env.interrupted = [] { return termination_requested(); };
  }
  return run_bench(words, io, env);
}

int service_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>&) {
  // choose_role has checked that at least two arguments exist, so begin() + 2 is valid and gives
  // an empty list when no parameter follows. The parameters are handed on as system bytes, not
  // converted to text.
  return run_service_role(std::vector<std::string>(args.begin() + 2, args.end()), io.out, io.err);
}
int service_console_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>&) {
  return run_service_console_role(std::vector<std::string>(args.begin() + 2, args.end()), io.out, io.err);
}

int install_service_role(const std::vector<std::string>&, ConsoleIo io,
                         const std::shared_ptr<const Platform>& platform) {
  return install_helper_service(io.out, io.err, *platform);
}
int uninstall_service_role(const std::vector<std::string>&, ConsoleIo io,
                           const std::shared_ptr<const Platform>& platform) {
  return uninstall_helper_service(io.out, io.err, *platform);
}

int help_role(const std::vector<std::string>&, ConsoleIo io, const std::shared_ptr<const Platform>&) {
  io.out << help_text();
  return 0;
}
int version_role(const std::vector<std::string>&, ConsoleIo io, const std::shared_ptr<const Platform>&) {
  io.out << fmt::format("vorlisk {}\n", VORLISK_VERSION);
  return 0;
}

// min_params is a lower bound: extra parameters don't prevent a match and are left to the role's
// body. Selectors must be equal as a whole, so `--service` cannot catch `--service-console` and
// the order of the rows does not decide between them.
const RoleSpec ROLES[] = {
    {"--help", 0, help_role},
    {"--version", 0, version_role},
    {"--service", 0, service_role},
    {"--service-console", 0, service_console_role},
    {"--install-service", 0, install_service_role},
    {"--uninstall-service", 0, uninstall_service_role},
    {"--restore", 0, restore_role},
    {"--hash", 1, hash_role},
    {"--bench", 1, bench_role},
};

}  // namespace

std::span<const RoleSpec> role_table() { return ROLES; }

const RoleSpec* choose_role(const std::vector<std::string>& args) {
  // Besides handling a plain start, this keeps the unsigned `args.size() - 2` below from wrapping
  // round to a huge number.
  if (args.size() < 2) return nullptr;
  // A selector with too few parameters matches nothing: `vorlisk --hash` gives 2 - 2 = 0, less
  // than 1, so the result is nullptr and run_entry then reports `--hash` as the faulty argument.
  for (const auto& role : ROLES)
    if (args[1] == role.selector && args.size() - 2 >= role.min_params) return &role;
  return nullptr;
}

std::optional<uint32_t> parse_restart_pid(std::string_view text) {
  // Only one sign is removed; in "++5" the second plus reaches the digit check and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Covers both an empty text and a lone "+".
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps the value small enough that the next multiplication by ten
    // fits 64 bits, however long the text is. 4294967295 passes, 4294967296 is refused, and
    // leading zeros do no harm.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string usage_text() {
  return "usage: vorlisk --restore\n"
         "       vorlisk --hash <path>\n"
         "       vorlisk --bench <drive letter or folder> [walkstd | save | watch | <query words>]\n";
}

std::string help_text() {
  return "usage: vorlisk [--hidden]\n"
         "         the desktop application (needs a display; --hidden starts it in the tray)\n"
         "       vorlisk --bench <drive letter or folder> [walkstd | save | watch | <query words>]\n"
         "         scans a drive (C, C:) or an absolute or relative folder (/srv, ., mine) and prints its figures\n"
         "       vorlisk --restore\n"
         "         loads every saved index cache and prints how long each took\n"
         "       vorlisk --hash <path>\n"
         "         prints the content hash of a file\n"
         "       vorlisk --service-console [--socket PATH]\n"
         "         runs the helper service in this console\n"
         "       vorlisk --service [--socket PATH]\n"
         "         the helper service under systemd\n"
         "       vorlisk --install-service | --uninstall-service\n"
         "         installs or removes the helper service (as root)\n"
         "       vorlisk --help | --version\n";
}

std::optional<std::string> unknown_desktop_argument(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--hidden") continue;
    // The argument after --restart-wait is skipped whatever it contains, so an invalid process id
    // still lets the desktop start, without a wait. As the last argument, --restart-wait has no
    // value and is itself returned as unknown.
    if (args[i] == "--restart-wait" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    return args[i];
  }
  return std::nullopt;
}

int run_entry(const std::vector<std::string>& args, ConsoleIo io, std::shared_ptr<const Platform> given,
              RoleBody desktop) {
  // Files of drives whose volume is not mounted are read from the volume's records
  // (the given set lives as long as this call, its seams with it).
  const std::shared_ptr<const Platform> platform =
      std::make_shared<const Platform>(with_ntfs_drive_files(given->seams()));
  // The wait is recognised only as the first argument after the program path. The arguments are
  // not removed, so choose_role then sees `--restart-wait`, finds no role, and the desktop start
  // follows.
  if (args.size() >= 3 && args[1] == "--restart-wait") {
    if (auto pid = parse_restart_pid(args[2])) {
      // A timeout only prints a line and the start goes on. The 30 s in that text is written out,
      // so it has to be changed together with RESTART_WAIT.
      if (platform->processes().wait_for_process_exit(*pid, RESTART_WAIT) == ProcessWait::TimedOut)
        io.err << fmt::format("previous instance (pid {}) still running after 30 s\n", *pid);
    }
  }
  // Roles are tried before the check for unknown arguments, because that check would refuse every
  // role selector.
  if (const RoleSpec* role = choose_role(args)) return role->run(args, io, platform);
  // A mistyped option never starts the desktop application, display or not.
  if (const std::optional<std::string> unknown = unknown_desktop_argument(args)) {
    io.err << fmt::format("vorlisk: unknown option or missing parameter: {}\n", from_system_bytes(*unknown))
           << help_text();
    return EXIT_USAGE;
  }
  // The desktop body gets the wrapped platform and the full argument list, including --hidden and
  // --restart-wait.
  if (desktop) return desktop(args, io, platform);
  io.err << usage_text() << DESKTOP_NOT_BUILT_TEXT;
  return EXIT_DESKTOP_FAILED;
}

}  // namespace vorlisk
