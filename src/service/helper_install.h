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
//   stop     systemctl stop <unit>                         ignored
//   delete   systemctl disable <unit>; the unit file goes  install: ignored, uninstall: fatal
//   create   the unit file written; daemon-reload; enable  fatal
//   start    systemctl start <unit>                        fatal
//
// `helper_install` runs `--install-service` through one pkexec prompt (the
// program path and its argument, never a script), then probes the helper's
// socket until the new service answers.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process_start.h"

namespace vorlisk {

inline constexpr const char* HELPER_UNIT_NAME = "vorlisk-helper.service";
inline constexpr const char* HELPER_INSTALL_DIR = "/opt/belvane/vorlisk-helper";
inline constexpr const char* HELPER_EXE_NAME = "vorlisk-helper";
inline constexpr const char* SYSTEMD_UNIT_DIR = "/etc/systemd/system";
inline constexpr const char* HELPER_DISPLAY_NAME = "Vorlisk Helper";
inline constexpr const char* HELPER_DESCRIPTION = "Serves fast drive scans and live updates to Vorlisk without elevation.";

using ProgramRunner = std::function<Result<ProgramOutcome>(const std::string& program, const std::vector<std::string>& args)>;

// What install and uninstall use; an empty member is the real thing.
struct ServiceInstallEnvironment {
  std::string install_dir = HELPER_INSTALL_DIR;
  std::string unit_dir = SYSTEMD_UNIT_DIR;
  std::function<Result<std::string>()> executable_path;  // the running executable
  ProgramRunner run;                                     // captured output
  std::string systemctl;                                 // empty: found in the system's folders
};

// The unit file's text for a helper at `helper_exe`.
std::string helper_unit_text(const std::string& helper_exe);

// One systemctl call: success on exit code 0, else "systemctl {args joined by
// blanks} failed: {its output, trimmed}"; the runner's own error as it is.
Status run_systemctl(const ServiceInstallEnvironment& env, const std::vector<std::string>& args);

// --install-service and --uninstall-service: exit code 0 with the success line on
// `out`, or 1 with "ERROR: {}" on `err`.
int install_helper_service(std::ostream& out, std::ostream& err, const ServiceInstallEnvironment& env = {});
int uninstall_helper_service(std::ostream& out, std::ostream& err, const ServiceInstallEnvironment& env = {});

inline constexpr int HELPER_PROBES = 20;
inline constexpr std::chrono::milliseconds HELPER_PROBE_PAUSE{250};

// What the elevated install uses; an empty member is the real thing.
struct ElevatedInstallEnvironment {
  std::function<Result<std::string>()> executable_path;
  ProgramRunner run;          // inherited standard streams
  std::string pkexec;         // empty: found in the system's folders
  std::function<bool()> probe;  // the helper socket answers (connects as root's)
  std::function<void(std::chrono::milliseconds)> sleep;
};

// pkexec <this executable> --install-service, waited for; then up to 20 probes
// of the helper socket, 250 ms apart. Errors: the system's text (no executable
// path, pkexec missing or not started), "Windows approval was declined" (the
// prompt refused or dismissed: pkexec's codes 126 and 127), "the helper installed
// but didn't start — check Services for 'Vorlisk Helper'".
Status elevated_helper_install(const ElevatedInstallEnvironment& env = {});

}  // namespace vorlisk
