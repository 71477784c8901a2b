// Installing and removing the helper service, and the desktop application's
// elevated install of it.
//
// The helper is a systemd unit, `vorlisk-helper.service`, that runs a copy of the
// executable (`/opt/belvane/vorlisk-helper/vorlisk-helper --service`) as root,
// started at boot. The install copies the running executable into place, then
// recreates the unit from scratch (stop, delete, create, start); the uninstall
// stops and deletes it and removes the folder. Service changes go through
// `systemctl`, each call an absolute program path and an argument list; which
// failures end the job and which are ignored follows the order of the steps:
//
//   group    groupadd -r vorlisk (unless it exists);       fatal
//            usermod -aG vorlisk <the installing user>
//   drives   /etc/vorlisk/helper.env from VORLISK_DRIVES   fatal
//   stop     systemctl stop <unit>                         ignored
//   delete   systemctl disable <unit>; the unit file goes  install: ignored, uninstall: fatal
//   create   the unit file written; daemon-reload; enable  fatal
//   start    systemctl start <unit>                        fatal
//
// The helper serves root and the members of the group `vorlisk`; the install
// adds the user who asked for it (the uid that pkexec reports in PKEXEC_UID, or
// sudo in SUDO_UID). systemd starts the service with a clean environment, so the
// drive map of the install's environment goes into the environment file that the
// unit reads; without VORLISK_DRIVES an existing file is kept as it is.
//
// `helper_install` runs `--install-service` through one pkexec prompt (the
// program path and its argument, never a script), then probes the helper's
// socket until the new service answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr const char* HELPER_UNIT_NAME = "vorlisk-helper.service";
inline constexpr const char* HELPER_INSTALL_DIR = "/opt/belvane/vorlisk-helper";
inline constexpr const char* HELPER_EXE_NAME = "vorlisk-helper";
inline constexpr const char* SYSTEMD_UNIT_DIR = "/etc/systemd/system";
inline constexpr const char* HELPER_DISPLAY_NAME = "Vorlisk Helper";
inline constexpr const char* HELPER_DESCRIPTION = "Serves fast drive scans and live updates to Vorlisk without elevation.";
inline constexpr const char* HELPER_ENV_DIR = "/etc/vorlisk";
inline constexpr const char* HELPER_ENV_FILE_NAME = "helper.env";

// Where install and uninstall put things and which tools they run. The running
// executable, the tools' runs (output captured), the group and user databases
// and the process environment are the platform's.
struct ServiceInstallEnvironment {
  std::string install_dir = HELPER_INSTALL_DIR;
  std::string unit_dir = SYSTEMD_UNIT_DIR;
  std::string env_dir = HELPER_ENV_DIR;  // holds the unit's environment file
  std::string systemctl;                 // empty: found in the system's folders
  std::string groupadd;                  // empty: found in the system's folders
  std::string usermod;                   // empty: found in the system's folders
  std::string groupdel;                  // empty: found in the system's folders
};

// The unit file's text for a helper at `helper_exe`, reading its environment
// from `env_file` (a missing file is no error).
std::string helper_unit_text(const std::string& helper_exe, const std::string& env_file);

// The environment file's text that sets VORLISK_DRIVES to `drives`, quoted for
// systemd; a line break (which would end the assignment) is refused with
// "VORLISK_DRIVES holds a line break".
Result<std::string> helper_env_file_text(std::string_view drives);

// One systemctl call: success on exit code 0, else "systemctl {args joined by
// blanks} failed: {its output, trimmed}"; the runner's own error as it is.
Status run_systemctl(const Platform& platform, const ServiceInstallEnvironment& env,
                     const std::vector<std::string>& args);

// --install-service and --uninstall-service: exit code 0 with the success line on
// `out`, or 1 with "ERROR: {}" on `err`.
int install_helper_service(std::ostream& out, std::ostream& err, const Platform& platform,
                           const ServiceInstallEnvironment& env = {});
int uninstall_helper_service(std::ostream& out, std::ostream& err, const Platform& platform,
                             const ServiceInstallEnvironment& env = {});

inline constexpr int HELPER_PROBES = 20;
inline constexpr std::chrono::milliseconds HELPER_PROBE_PAUSE{250};

// The programs the elevated install runs. The running executable, the run
// (standard streams inherited), the probe of the helper's socket, the pauses
// and the process environment are the platform's.
struct ElevatedInstallEnvironment {
  std::string pkexec;       // empty: found in the system's folders
  std::string env_program;  // empty: `env` found in the system's folders
};

// pkexec <this executable> --install-service, waited for (pkexec clears the
// environment, so a drive map of this process goes along as
// `pkexec env VORLISK_DRIVES=… <this executable> --install-service`); then up to 20 probes
// of the helper socket at its default place (a connection, as root's), 250 ms apart. Errors: the system's text (no executable
// path, pkexec not started), "pkexec, which asks for administrator rights, is not
// installed — ..." (with the command that installs the helper from a terminal),
// "administrator approval was declined" (the prompt refused or dismissed:
// pkexec's codes 126 and 127), "the helper installed but didn't start — check
// "systemctl status vorlisk-helper.service"".
Status elevated_helper_install(const Platform& platform, const Clock& clock,
                               const ElevatedInstallEnvironment& env = {});

}  // namespace vorlisk
