// The real platform: the set of the Linux seams.
#include "platform/platform.h"

#include "common/line_sink.h"
#include "platform/desktop_session.h"
#include "platform/file_access.h"
#include "platform/helper_connection.h"
#include "platform/http_client.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"

namespace vorlisk {

Platform::Platform(PlatformSeams seams) : seams_(std::move(seams)) {}

namespace {

template <typename Seam, typename Linux>
std::shared_ptr<const Seam> or_linux(std::shared_ptr<const Seam> given) {
  // Each pair of template arguments has one object of its own, made on the first call even when a
  // replacement is given. It is shared by every platform whose seam was left empty.
  static const std::shared_ptr<const Seam> real = std::make_shared<const Linux>();
  return given ? std::move(given) : real;
}

PlatformSeams linux_unless_given(PlatformSeams s) {
  s.volumes = or_linux<VolumeAccess, LinuxVolumeAccess>(std::move(s.volumes));
  s.files = or_linux<FileAccess, LinuxFileAccess>(std::move(s.files));
  s.processes = or_linux<ProcessControl, LinuxProcessControl>(std::move(s.processes));
  s.environment = or_linux<UserEnvironment, LinuxUserEnvironment>(std::move(s.environment));
  s.desktop = or_linux<DesktopSession, LinuxDesktopSession>(std::move(s.desktop));
  s.helper = or_linux<HelperConnection, LinuxHelperConnection>(std::move(s.helper));
  // The HTTP client is loaded once for the process (linux/http/), and lives as long.
  if (!s.network) s.network = std::shared_ptr<HttpClient>(&system_http_client(), [](HttpClient*) {});
  if (!s.lines) s.lines = stderr_line_sink();
  return s;
}

}  // namespace

// The empty seams are filled before the base class stores them, so a caller can replace a single
// seam and still get the real ones for the rest.
LinuxPlatform::LinuxPlatform(PlatformSeams replaced) : Platform(linux_unless_given(std::move(replaced))) {}

// Built with no replacements on the first call; later calls return the same object, which is why
// it is handed out as a pointer to const.
std::shared_ptr<const Platform> real_platform() {
  static const std::shared_ptr<const Platform> real = std::make_shared<const LinuxPlatform>();
  return real;
}

}  // namespace vorlisk
