// Batched statx through an io_uring of the calling thread: one system call
// submits and collects the statx of a whole folder's entries, where a plain
// statx per entry pays the system-call cost every time (most of a walk's time on
// a virtual machine). When the kernel refuses a ring (too old, disabled), the
// caller stats entry by entry instead.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace vorlisk::linux_layer {

// Stats `names[i]` relative to `dir_fd` into `out[i]` with `flags` and `mask`,
// storing 0 or -errno into `res[i]`, for i < count. False when the ring is not
// available on this thread; nothing is then written, and the caller stats
// plainly. Requests are always complete when it returns.
bool ring_statx(int dir_fd, const char* const* names, size_t count, int flags, unsigned mask,
                struct statx* out, int* res);

}  // namespace vorlisk::linux_layer
