// Per-thread priority on Linux: a thread's nice value is its own (setpriority on
// its thread id), and so is its I/O priority (ioprio_set with IOPRIO_WHO_PROCESS
// on the thread id). glibc has no wrapper for the I/O priority calls.
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vorlisk {
namespace {

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int BACKGROUND_NICE = 19;

struct SavedPriority {
  int depth = 0;  // scopes entered and not yet left
  bool have_nice = false;
  int nice = 0;
  bool have_ioprio = false;
  int ioprio = 0;
};

thread_local SavedPriority saved;

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

void enter_background_mode() {
  if (saved.depth++ > 0) return;
  pid_t tid = thread_id();
  saved = SavedPriority{};
  saved.depth = 1;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) {
    saved.have_nice = true;
    saved.nice = nice;
  }
  long ioprio = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
  if (ioprio >= 0) {
    saved.have_ioprio = true;
    saved.ioprio = static_cast<int>(ioprio);
  }
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), BACKGROUND_NICE);
  (void)syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
}

void leave_background_mode() {
  if (saved.depth == 0 || --saved.depth > 0) return;
  pid_t tid = thread_id();
  if (saved.have_nice) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), saved.nice);
  if (saved.have_ioprio) (void)syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, saved.ioprio);
  saved = SavedPriority{};
}

}  // namespace vorlisk
