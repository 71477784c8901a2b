// The two roles of the helper service. `--service` runs under the service manager
// (systemd): it reports running at once, serves for ever, and ends on SIGTERM,
// the stop control, after reporting stopped. `--service-console` runs the same
// server in a console until the process is ended. Neither creates application
// state, writes the application log or touches the settings.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "service/server/helper_server.h"

namespace vorlisk {

inline constexpr const char* SERVICE_USAGE_TEXT =
    "--service is for the Windows service manager. To try the server from a console, use --service-console; to set "
    "it up, run --install-service from an elevated prompt.\n";
inline constexpr const char* SERVICE_RUNNING_NOTICE = "READY=1\nSTATUS=running";
inline constexpr const char* SERVICE_STOPPED_NOTICE = "STOPPING=1\nSTATUS=stopped";

// --service [--socket <path>]: exit code 1 with the usage text outside the
// service manager, else 0 once the server has failed (its text on `err`) or the
// stop control has come. The stop control is set up before any thread starts.
// The socket path is the console role's, for a service tried out of the way.
int run_service_role(const std::vector<std::string>& params, std::ostream& out, std::ostream& err);

// --service-console [--socket <path>]: the parameters after the selector. The
// socket path replaces the service's own for trying a server out of the way
// (and for tests); anything else is ignored. Exit code 1 when the server fails.
int run_service_console_role(const std::vector<std::string>& params, std::ostream& out, std::ostream& err);

}  // namespace vorlisk
