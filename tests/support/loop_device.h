// An image file attached to a loop device for the life of a test, and a body
// run with that device mounted in a mount namespace of its own, so that no
// mount outlives the test or is seen by the machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vorlisk::testing {

// What run_mounted answers when the child could make no namespace of its own
// or not mount the device there (the test skips then).
inline constexpr int NO_MOUNT_NAMESPACE = 77;

// The device `image` is attached to, or empty when this machine has none to
// give (no losetup, no loop device, no right to attach).
std::string attach_loop(const std::string& image);
// Detaches what attach_loop gave; an empty name does nothing.
void detach_loop(const std::string& device);

// Runs `body` in a forked child that mounts `device` (file system `type`) on
// `folder` in a mount namespace of its own; its answer is the body's, or
// NO_MOUNT_NAMESPACE.
int run_mounted(const std::string& device, const std::string& folder, const char* type,
                const std::function<int()>& body, std::chrono::milliseconds bound = std::chrono::minutes(3));

}  // namespace vorlisk::testing
