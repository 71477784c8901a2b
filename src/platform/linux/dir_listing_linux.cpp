// The Linux folder lister. One call owns one folder descriptor: list() opens it,
// reads all its entries with getdents64 into a stack buffer, statx()es each entry
// relative to that descriptor (AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT), and closes
// it before returning, so a walk holds at most one descriptor per worker.
//
// A symbolic link is stat()ed once more through the link only to learn whether it
// names a folder (a folder link is recorded as a folder that is not entered);
// nothing below a link is ever listed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dir_listing.h"

namespace vorlisk {
namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr size_t DENTS_BUFFER_BYTES = 32 * 1024;
constexpr unsigned STAT_MASK = STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME;

// (seconds, nanoseconds) as milliseconds truncated toward zero, the way a
// FILETIME difference divided by 10,000 truncates.
int64_t to_ms(int64_t sec, uint32_t nsec) {
  int64_t ticks_100ns = sec * 10'000'000 + static_cast<int64_t>(nsec / 100);
  return ticks_100ns / 10'000;
}

uint32_t code_of(int err) {
  if (err == EACCES || err == EPERM) return SYS_ERROR_ACCESS_DENIED;
  return sys_error_from_errno(err);
}

class LinuxDirLister final : public DirLister {
 public:
  PathQuery query_path(const std::string& path) override {
    if (path.empty() || path.front() != '/') return PathQuery{SYS_ERROR_PATH_NOT_FOUND, false};
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
      return PathQuery{code_of(errno), false};
    }
    return PathQuery{0, S_ISDIR(sx.stx_mode)};
  }

  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    if (path.empty() || path.front() != '/') return SYS_ERROR_PATH_NOT_FOUND;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd;
    do {
      fd = open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return code_of(errno);

    alignas(LinuxDirent64) char buf[DENTS_BUFFER_BYTES];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        sink(describe(fd, name, d->d_type));
      }
    }
    close(fd);
    return 0;
  }

 private:
  static DirEntryView describe(int dir_fd, const char* name, unsigned char d_type) {
    DirEntryView e;
    e.name = std::string_view(name, std::strlen(name));
    struct statx sx;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STAT_MASK,
              &sx) != 0) {
      // Listed but not stat-able (a folder readable without search permission,
      // or an entry removed meanwhile): its type is still known from the listing.
      e.is_reparse = d_type == DT_LNK;
      e.is_dir = d_type == DT_DIR;
      return e;
    }
    e.is_reparse = S_ISLNK(sx.stx_mode);
    e.is_dir = S_ISDIR(sx.stx_mode);
    if (e.is_reparse) {
      struct statx target;
      e.is_dir = statx(dir_fd, name, AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, &target) == 0 &&
                 S_ISDIR(target.stx_mode);
    }
    if (!e.is_dir) {
      e.size = sx.stx_size;
      e.alloc_size = sx.stx_blocks * 512;
    }
    e.mtime_ms = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    return e;
  }
};

}  // namespace

DirLister& system_dir_lister() {
  static LinuxDirLister lister;
  return lister;
}

}  // namespace vorlisk
