#include "service/server/service_roles.h"

#include <unistd.h>

#include <fmt/format.h>

#include <ostream>

#include "platform/service_manager.h"

namespace vorlisk {

int run_service_role(std::ostream&, std::ostream& err) {
  if (!started_by_service_manager()) {
    err << SERVICE_USAGE_TEXT << std::flush;
    return 1;
  }
  // The stop control: report stopped and end at once. Connections, scans and
  // watches are cut off; the service has nothing to save.
  Status stop = on_stop_signal([] {
    (void)notify_service_manager(SERVICE_STOPPED_NOTICE);
    _exit(0);
  });
  if (!stop) err << fmt::format("helper service: stop control unavailable: {}\n", stop.error()) << std::flush;
  (void)notify_service_manager(SERVICE_RUNNING_NOTICE);
  Status served = run_pipe_server(HelperServerOptions{});
  err << fmt::format("helper service: {}\n", served.error()) << std::flush;
  (void)notify_service_manager(SERVICE_STOPPED_NOTICE);
  return 0;
}

int run_service_console_role(const std::vector<std::string>& params, std::ostream& out, std::ostream& err) {
  HelperServerOptions options;
  for (size_t i = 0; i + 1 < params.size(); ++i) {
    if (params[i] == "--socket") options.socket_path = params[i + 1];
  }
  out << fmt::format("Vorlisk helper serving on {} (Ctrl+C to stop)\n", options.socket_path) << std::flush;
  Status served = run_pipe_server(options);
  err << fmt::format("helper service: {}\n", served.error()) << std::flush;
  return 1;
}

}  // namespace vorlisk
