/*
 * Leaves the loop devices to the losetup program and mounts in a forked child. A caller attaches
 * an image, passes the device to run_mounted and detaches it afterwards.
 */
#include "support/loop_device.h"

#include <sched.h>
#include <sys/mount.h>

#include "support/child_process.h"
#include "support/ntfs_image.h"

namespace vorlisk::testing {

std::string attach_loop(const std::string& image) {
  const std::string losetup = find_tool("losetup");
  if (losetup.empty()) return "";
  CommandOutput attached = run_command({losetup, "--find", "--show", image});
  if (attached.status != 0) return "";
  // The output ends in a newline, which is not part of the device name.
  return attached.out.substr(0, attached.out.find('\n'));
}

void detach_loop(const std::string& device) {
  if (!device.empty()) (void)run_command({find_tool("losetup"), "-d", device});
}

int run_mounted(const std::string& device, const std::string& folder, const char* type,
                const std::function<int()>& body, std::chrono::milliseconds bound) {
  return run_in_child(
      [&]() -> int {
        // Making "/" private must come before the device is mounted, or that mount could spread to
        // the parent namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(device.c_str(), folder.c_str(), type, 0, nullptr) != 0) {
          return NO_MOUNT_NAMESPACE;
        }
        return body();
      },
      bound);
}

}  // namespace vorlisk::testing
