#include "service/server/service_roles.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "platform/service_manager.h"

namespace vorlisk {
namespace {

// The parameters after either role's selector: "--socket <path>" replaces the
// service's own socket; anything else is ignored.
HelperServerOptions server_options(const std::vector<std::string>& params) {
  HelperServerOptions options;
  for (size_t i = 0; i + 1 < params.size(); ++i) {
    if (params[i] == "--socket") options.socket_path = params[i + 1];
  }
  return options;
}

}  // namespace

int run_service_role(const std::vector<std::string>& params, std::ostream&, std::ostream& err) {
  if (!started_by_service_manager()) {
    err << SERVICE_USAGE_TEXT << std::flush;
    return 1;
  }
  // The stop control: report stopped and end at once. Connections, scans and
  // watches are cut off; the service has nothing to save.
  Status stop = on_stop_signal([] {
    (void)notify_service_manager(SERVICE_STOPPED_NOTICE);
    std::_Exit(0);
  });
  if (!stop) err << fmt::format("helper service: stop control unavailable: {}\n", stop.error()) << std::flush;
  (void)notify_service_manager(SERVICE_RUNNING_NOTICE);
  Status served = run_pipe_server(server_options(params));
  err << fmt::format("helper service: {}\n", served.error()) << std::flush;
  (void)notify_service_manager(SERVICE_STOPPED_NOTICE);
  return 0;
}

int run_service_console_role(const std::vector<std::string>& params, std::ostream& out, std::ostream& err) {
  HelperServerOptions options = server_options(params);
  out << fmt::format("Vorlisk helper serving on {} (Ctrl+C to stop)\n", options.socket_path) << std::flush;
  Status served = run_pipe_server(options);
  err << fmt::format("helper service: {}\n", served.error()) << std::flush;
  return 1;
}

}  // namespace vorlisk
