// The platform layer as a set of narrow seams, one per kind of mechanism of the
// operating system the program uses: the volumes and mounts, the files and
// folders, the process and its programs, the user's environment, the desktop
// session, the network, the helper connection, and the diagnostic lines. A
// routine takes the one seam it uses; the application (AppOptions::platform),
// the scans and the commands, which reach many, take the set. The real set is
// LinuxPlatform, built once for the process (real_platform()); a test builds a
// LinuxPlatform with the one seam it fakes, so whatever it does not fake is the
// real thing. The release program reads no test setting.
//
// Every seam may be called from many threads at once.
#pragma once

#include <memory>

namespace vorlisk {

class VolumeAccess;
class FileAccess;
class ProcessControl;
class UserEnvironment;
class DesktopSession;
class HelperConnection;
class HttpClient;
class LineSink;

// The seams of a set. In LinuxPlatform's constructor an empty one is the real one.
struct PlatformSeams {
  std::shared_ptr<const VolumeAccess> volumes = nullptr;     // platform/volume_access.h
  std::shared_ptr<const FileAccess> files = nullptr;         // platform/file_access.h
  std::shared_ptr<const ProcessControl> processes = nullptr;  // platform/process_control.h
  std::shared_ptr<const UserEnvironment> environment = nullptr;  // platform/user_environment.h
  std::shared_ptr<const DesktopSession> desktop = nullptr;   // platform/desktop_session.h
  std::shared_ptr<const HelperConnection> helper = nullptr;  // platform/helper_connection.h
  std::shared_ptr<HttpClient> network = nullptr;             // platform/http_client.h
  std::shared_ptr<LineSink> lines = nullptr;                 // common/line_sink.h
};

class Platform {
 public:
  explicit Platform(PlatformSeams seams);  // every seam given
  virtual ~Platform() = default;

  const VolumeAccess& volumes() const { return *seams_.volumes; }
  const FileAccess& files() const { return *seams_.files; }
  const ProcessControl& processes() const { return *seams_.processes; }
  const UserEnvironment& environment() const { return *seams_.environment; }
  const DesktopSession& desktop() const { return *seams_.desktop; }
  const HelperConnection& helper() const { return *seams_.helper; }
  // HTTP for the update feed and download.
  HttpClient& http_client() const { return *seams_.network; }
  // Diagnostic lines.
  LineSink& lines() const { return *seams_.lines; }
  // The seams themselves, to build a set that replaces one of them.
  const PlatformSeams& seams() const { return seams_; }

 private:
  PlatformSeams seams_;
};

// The real platform of this machine, but for the seams in `replaced`: every
// seam left empty is the Linux one of its header.
class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(PlatformSeams replaced = {});
};

// The one real platform of the process.
std::shared_ptr<const Platform> real_platform();

}  // namespace vorlisk
