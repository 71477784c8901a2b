// The confinement of a helper that parses untrusted bytes (a volume's) for a
// privileged starter: whatever a crafted input makes of the helper, it holds
// no identity, no capability and no system call beyond what reading its
// handed-over input and answering on its pipes needs.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace vorlisk {

// The identity a confined helper runs as: the kernel's overflow id, which the
// system gives the account `nobody` and no file of its own.
inline constexpr uint32_t UNPRIVILEGED_ID = 65534;

// For a helper at its start, while it has one thread, after it has taken what
// it needs from the system (its input's size, its limits): new mount, network
// and IPC namespaces and a new user namespace where the kernel allows them;
// the identity UNPRIVILEGED_ID when it runs as root; no capability in any set
// (effective, permitted, inheritable, bounding, ambient); no new privileges;
// and a system-call allow-list: reads and writes on the descriptors it holds,
// positioned reads, memory, threads of its own, the clock, its own ending.
// Any other call fails with EPERM (opening files, sockets, ioctl, signals to
// other processes). Errors: "cannot confine the reader ({what}: {reason})"
// when the identity, the capabilities, the no-new-privileges bit or the
// allow-list could not be set; the namespaces only narrow further.
Status confine_this_process();

}  // namespace vorlisk
