// The order matters: the namespaces that need root are entered and the
// bounding set dropped while root still holds CAP_SYS_ADMIN and CAP_SETPCAP;
// then the identity; then the user namespace, whose full (namespaced) set is
// dropped again; then no-new-privileges, which a filter needs when installed
// without CAP_SYS_ADMIN; the filter last, built for this process (signals only
// to itself).
#include "platform/confinement.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace vorlisk {
namespace {

#if defined(__x86_64__)
constexpr uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the system-call allow-list knows x86-64 and AArch64"
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

Error failed(const char* what, int error) {
  return make_error(std::string("cannot confine the reader (") + what + ": " + std::strerror(error) + ")");
}

// Drops every capability from the bounding set that the kernel knows.
void drop_bounding_set() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
}

bool clear_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& d : now) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return true;
}

// A classic BPF program over seccomp_data, built up of allow rules.
class FilterBuilder {
 public:
  FilterBuilder() {
    // Another architecture's calls, or the x32 numbers, end the process.
    load(offsetof(seccomp_data, arch));
    jump_unless(THIS_ARCH, 1, 0);
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    load_nr();
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }

  void allow(long nr) { answer_if(nr, SECCOMP_RET_ALLOW); }
  void refuse(long nr, int error) { answer_if(nr, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xffff)); }
  // Allowed when the low word of argument `arg` equals `value`.
  void allow_if_arg(long nr, int arg, uint32_t value) { arg_rule(nr, arg, value, false); }
  // Allowed when the low word of argument `arg` has a bit of `bits`.
  void allow_if_arg_has(long nr, int arg, uint32_t bits) { arg_rule(nr, arg, bits, true); }
  // Allowed when the low word of argument `arg` has no bit of `bits`.
  void allow_if_arg_lacks(long nr, int arg, uint32_t bits) {
    jump_unless(static_cast<uint32_t>(nr), 0, 5);
    load_arg(arg);
    code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits));
    jump_unless(0, 0, 1);
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    load_nr();
  }

  std::vector<sock_filter> finish() {
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    return std::move(code_);
  }

 private:
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void load_nr() { load(offsetof(seccomp_data, nr)); }
  void load_arg(int arg) {
    load(static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * static_cast<size_t>(arg)));
  }
  void jump_unless(uint32_t value, uint8_t if_equal, uint8_t otherwise) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_equal, otherwise));
  }
  void answer_if(long nr, uint32_t answer) {
    jump_unless(static_cast<uint32_t>(nr), 0, 1);
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  }
  void arg_rule(long nr, int arg, uint32_t value, bool bits) {
    // Another call skips the 4 that follow: the argument's load, its test, the
    // answer, and the number's load again for the next rule.
    jump_unless(static_cast<uint32_t>(nr), 0, 4);
    load_arg(arg);
    if (bits) {
      code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, value, 0, 1));
    } else {
      jump_unless(value, 0, 1);
    }
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    load_nr();
  }

  std::vector<sock_filter> code_;
};

std::vector<sock_filter> reader_filter() {
  FilterBuilder f;
  for (long nr : {SYS_read, SYS_write, SYS_pread64, SYS_preadv, SYS_readv, SYS_writev, SYS_close, SYS_lseek,
                  SYS_fcntl, SYS_dup, SYS_fstat, SYS_fadvise64, SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect,
                  SYS_brk, SYS_madvise, SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_sched_yield,
                  SYS_sched_getaffinity, SYS_getrandom, SYS_clock_gettime, SYS_clock_nanosleep, SYS_nanosleep,
                  SYS_getpid, SYS_gettid, SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_rt_sigaction, SYS_sigaltstack,
                  SYS_prlimit64, SYS_exit, SYS_exit_group}) {
    f.allow(nr);
  }
  // fstat as the C library makes it: on a descriptor, never a path.
  f.allow_if_arg(SYS_newfstatat, 3, AT_EMPTY_PATH);
  // Threads of its own only; the C library falls back from clone3 to clone.
  f.refuse(SYS_clone3, ENOSYS);
  f.allow_if_arg_has(SYS_clone, 0, CLONE_THREAD);
  // A signal to itself only (abort, a thread's own signal).
  f.allow_if_arg(SYS_tgkill, 0, static_cast<uint32_t>(::getpid()));
  if constexpr (SANITIZED) {
    // The leak check at the end of a sanitizer build stops the threads from a
    // tracer of its own and reads the process's own /proc entries; its checks
    // of whether memory can be read write it into a pipe. It opens for
    // reading only.
    for (long nr : {SYS_clone, SYS_ptrace, SYS_wait4, SYS_prctl, SYS_getdents64, SYS_getdents, SYS_readlink,
                    SYS_readlinkat, SYS_getppid, SYS_munlock, SYS_uname, SYS_pipe2, SYS_pipe, SYS_stat, SYS_lstat}) {
      f.allow(nr);
    }
    constexpr uint32_t WRITING = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
    f.allow_if_arg_lacks(SYS_open, 1, WRITING);
    f.allow_if_arg_lacks(SYS_openat, 2, WRITING);
  }
  return f.finish();
}

}  // namespace

Status confine_this_process() {
  bool namespaces = false;
  if (::geteuid() == 0) {
    namespaces = ::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) == 0;
    drop_bounding_set();
    if (::setgroups(0, nullptr) != 0) return failed("setgroups", errno);
    if (::setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) return failed("setresgid", errno);
    if (::setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) return failed("setresuid", errno);
  }
  if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0) return failed("identity", EPERM);
  // Unprivileged, the user namespace comes first and makes the others possible.
  if (::unshare(CLONE_NEWUSER) == 0 && !namespaces) {
    (void)::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC);
  }
  drop_bounding_set();
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return failed("ambient capabilities", errno);
  }
  if (!clear_capabilities()) return failed("capabilities", errno != 0 ? errno : EPERM);
  if (::prctl(PR_CAPBSET_READ, 0, 0, 0, 0) > 0) return failed("bounding set", EPERM);
  // The changes of identity and namespace made the process undumpable, which
  // keeps every other process of its identity from tracing it. A sanitizer
  // build's leak check reads its own /proc entries and traces its own threads.
  if constexpr (SANITIZED) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no new privileges", errno);
  std::vector<sock_filter> code = reader_filter();
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return failed("system-call filter", errno);
  return {};
}

}  // namespace vorlisk
