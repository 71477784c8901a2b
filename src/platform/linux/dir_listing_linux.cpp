// The Linux folder lister. One call owns one folder descriptor: list_at() opens
// it (relative to the parent's descriptor when the caller still holds the
// parent, else by the full path), reads all its entries with getdents64 into a
// per-thread buffer, statx()es each entry relative to that descriptor
// (AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT; with the mount number and the root-of-
// a-mount mark, which tell a mount point), and then either closes it or, when the
// caller asked to keep it, hands it over in an OpenFolder that closes it when
// destroyed. Relative opens resolve one name instead of the whole path, and
// reach folders whose full path the system would refuse as too long. Paths and
// names come in their text form and go to the system as bytes (to_system_bytes);
// the names of a listing are handed out as the bytes the system gave.
//
// A symbolic link is stat()ed once more through the link only to learn whether it
// names a folder (a folder link is recorded as a folder that is not entered);
// nothing below a link is ever listed.
//
// The entries of a folder are gathered first, then stat()ed: each with a
// system call of its own (the default), or, for a lister made with
// StatMode::batched, in a batch through the thread's io_uring
// (stat_ring_linux.h) where the kernel offers one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unix_time.h"
#include "platform/dir_listing.h"
#include "platform/linux/entry_stat_linux.h"
#include "platform/linux/stat_ring_linux.h"
#include "text/text.h"

namespace vorlisk {
namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr size_t DENTS_BUFFER_BYTES = 128 * 1024;
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif
constexpr unsigned STAT_MASK =
    STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_INO | STATX_NLINK | STATX_MNT_ID;
constexpr int STAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

// The names, types and stat results of the folder being listed; kept per thread
// so that a walk's workers reuse their buffers from folder to folder.
struct ListingScratch {
  std::string name_bytes;            // every name followed by a 0 byte
  std::vector<size_t> offsets;
  std::vector<unsigned char> types;
  std::vector<const char*> names;    // into name_bytes, made by finish()
  std::vector<struct statx> stats;
  std::vector<int> results;          // 0 or -errno per entry

  void clear() {
    name_bytes.clear();
    offsets.clear();
    types.clear();
  }
  void add(const char* name, unsigned char type) {
    offsets.push_back(name_bytes.size());
    name_bytes.append(name);
    name_bytes.push_back('\0');
    types.push_back(type);
  }
  // A name in its text form, as the system's bytes; one that does not name an
  // entry inside the folder (empty, "." or "..", holding a slash or a 0 byte)
  // is gathered empty, which no status call finds.
  void add_text(std::string_view text) {
    const size_t at = name_bytes.size();
    offsets.push_back(at);
    types.push_back(DT_UNKNOWN);
    if (text.find('\xEF') == std::string_view::npos) name_bytes.append(text);
    else name_bytes.append(to_system_bytes(text));
    const std::string_view bytes = std::string_view(name_bytes).substr(at);
    if (bytes == "." || bytes == ".." || bytes.find('/') != std::string_view::npos ||
        bytes.find('\0') != std::string_view::npos) {
      name_bytes.resize(at);
    }
    name_bytes.push_back('\0');
  }
  void finish() {
    names.resize(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) names[i] = name_bytes.data() + offsets[i];
    stats.resize(offsets.size());
    results.resize(offsets.size());
  }
};

uint32_t code_of(int err) {
  if (err == EACCES || err == EPERM) return SYS_ERROR_ACCESS_DENIED;
  return sys_error_from_errno(err);
}

// The descriptor of a folder kept open for its subfolders; closed with the object.
class LinuxOpenFolder final : public OpenFolder {
 public:
  explicit LinuxOpenFolder(int fd) : fd_(fd) {}
  ~LinuxOpenFolder() override { close(fd_); }
  LinuxOpenFolder(const LinuxOpenFolder&) = delete;
  LinuxOpenFolder& operator=(const LinuxOpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LinuxDirLister final : public DirLister {
 public:
  explicit LinuxDirLister(StatMode mode) : batched_(mode == StatMode::batched) {}

  std::optional<FolderTimes> folder_times(const std::string& path) override {
    if (path.empty() || path.front() != '/') return std::nullopt;
    return times_at(AT_FDCWD, to_system_bytes(path));
  }

  std::unique_ptr<OpenFolder> open_folder(const std::string& path, bool follow_link) override {
    if (path.empty() || path.front() != '/') return nullptr;
    // A descriptor for relative status calls only: nothing is read through it.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const std::string bytes = to_system_bytes(path);
    int fd;
    do {
      fd = open(bytes.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxOpenFolder>(fd);
  }

  std::optional<FolderTimes> folder_times_at(const FolderPlace& place) override {
    if (const auto* parent = dynamic_cast<const LinuxOpenFolder*>(place.parent)) {
      return times_at(parent->fd(), to_system_bytes(place.name));
    }
    return folder_times(place.path);
  }

 private:
  // The times of `name` relative to `dir_fd` (AT_FDCWD: a path).
  static std::optional<FolderTimes> times_at(int dir_fd, const std::string& name) {
    struct statx sx;
    if (statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_MTIME | STATX_CTIME, &sx) != 0) {
      return std::nullopt;
    }
    if ((sx.stx_mask & (STATX_MTIME | STATX_CTIME)) != (STATX_MTIME | STATX_CTIME)) return std::nullopt;
    const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return FolderTimes{unix_time_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec), unix_time_ms(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec),
                       mount_root};
  }

 public:

  PathQuery query_path(const std::string& path) override {
    // A path of another system's form (a drive's "\\?\Z:\") names nothing here.
    if (path.empty() || path.front() != '/') return PathQuery{SYS_ERROR_PATH_NOT_FOUND, false, ENOENT};
    struct statx sx;
    if (statx(AT_FDCWD, to_system_bytes(path).c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_BLOCKS, &sx) != 0) {
      const int err = errno;
      return PathQuery{code_of(err), false, err};
    }
    const uint64_t allocated = (sx.stx_mask & STATX_BLOCKS) ? sx.stx_blocks * 512 : 0;
    return PathQuery{0, S_ISDIR(sx.stx_mode), 0, allocated};
  }

  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    return list_at(FolderPlace{path}, follow_link, sink, nullptr);
  }

  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    const int fd = open_place(place, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return code_of(-fd);
    list_open(fd, batched_, sink);
    if (keep) {
      *keep = std::make_unique<LinuxOpenFolder>(fd);
    } else {
      close(fd);
    }
    return 0;
  }

  std::optional<uint32_t> stat_names(const FolderPlace& place, std::span<const std::string_view> names,
                                     const std::function<void(size_t, const DirEntryView&)>& sink) override {
    // Only status calls relative to it: a path descriptor serves.
    const int fd = open_place(place, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return code_of(-fd);
    ListingScratch& scratch = listing_scratch();
    scratch.clear();
    for (std::string_view name : names) scratch.add_text(name);
    stat_gathered(fd, batched_, scratch, [&](size_t i, const DirEntryView& e, bool stat_ok) {
      if (stat_ok) sink(i, e);
    });
    close(fd);
    return 0;
  }

 private:
  static ListingScratch& listing_scratch() {
    thread_local ListingScratch scratch;
    return scratch;
  }

  // The folder at `place`, opened with `flags`: its descriptor, or -errno.
  static int open_place(const FolderPlace& place, int flags) {
    int fd;
    if (const auto* parent = dynamic_cast<const LinuxOpenFolder*>(place.parent)) {
      // The walk hands names in their text form; the system wants the bytes.
      const std::string name = to_system_bytes(place.name);
      do {
        fd = openat(parent->fd(), name.c_str(), flags);
      } while (fd < 0 && errno == EINTR);
    } else {
      if (place.path.empty() || place.path.front() != '/') return -ENOENT;
      const std::string bytes = to_system_bytes(place.path);
      do {
        fd = open(bytes.c_str(), flags);
      } while (fd < 0 && errno == EINTR);
    }
    return fd < 0 ? -errno : fd;
  }

  // Stats the names gathered in `scratch` relative to the open folder `fd` and
  // calls `each(i, entry, stat_ok)` in order (where the stat failed, the entry
  // has only the type its listing gave).
  template <class Each>
  static void stat_gathered(int fd, bool batched_stat, ListingScratch& scratch, const Each& each) {
    const size_t count = scratch.types.size();
    scratch.finish();
    bool batched = batched_stat &&
                   linux_layer::ring_statx(fd, scratch.names.data(), count, STAT_FLAGS, STAT_MASK,
                                           scratch.stats.data(), scratch.results.data());
    FolderMount own;
    for (size_t i = 0; i < count; ++i) {
      if (!batched) {
        scratch.results[i] = statx(fd, scratch.names[i], STAT_FLAGS, STAT_MASK, &scratch.stats[i]) == 0 ? 0 : -errno;
      }
      const struct statx* st = scratch.results[i] == 0 ? &scratch.stats[i] : nullptr;
      DirEntryView e = describe(fd, scratch.names[i], scratch.types[i], st);
      if (st && e.is_dir && !e.is_reparse) e.mount_point = is_mount_point(fd, *st, own);
      each(i, e, st != nullptr);
    }
  }

  // Reads and stats every entry of the open folder `fd` (left open).
  static void list_open(int fd, bool batched_stat, const DirEntrySink& sink) {
    // Gather the folder's names first, then stat them all in one batch.
    ListingScratch& scratch = listing_scratch();
    thread_local std::unique_ptr<char[]> dents(new char[DENTS_BUFFER_BYTES]);
    char* buf = dents.get();
    scratch.clear();
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, DENTS_BUFFER_BYTES);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        scratch.add(name, d->d_type);
      }
    }
    stat_gathered(fd, batched_stat, scratch, [&](size_t, const DirEntryView& e, bool) { sink(e); });
  }

  // Where the listed folder itself lies, read once per folder and only when a
  // subfolder's own answer does not tell whether it is a mount point.
  struct FolderMount {
    bool read = false;
    bool ok = false;
    struct statx sx {};
  };

  // Whether the subfolder with the stat result `sub` is the root of a mount
  // or of a file system of its own: the kernel's mark where it reports it, a
  // device other than that of the open folder `fd`, or, on a kernel without
  // the mark, a mount number other than the folder's.
  static bool is_mount_point(int fd, const struct statx& sub, FolderMount& own) {
    if ((sub.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sub.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
    if (!own.read) {
      own.read = true;
      own.ok = statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &own.sx) == 0;
    }
    if (!own.ok) return false;
    // A btrfs subvolume is no mount, but a file system of its own number to
    // the system (as to du -x): a location of its own.
    if (sub.stx_dev_major != own.sx.stx_dev_major || sub.stx_dev_minor != own.sx.stx_dev_minor) return true;
    if (sub.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return false;
    if ((sub.stx_mask & STATX_MNT_ID) && (own.sx.stx_mask & STATX_MNT_ID)) return sub.stx_mnt_id != own.sx.stx_mnt_id;
    return sub.stx_dev_major != own.sx.stx_dev_major || sub.stx_dev_minor != own.sx.stx_dev_minor;
  }

  static DirEntryView describe(int dir_fd, const char* name, unsigned char d_type, const struct statx* st) {
    DirEntryView e;
    e.name = std::string_view(name, std::strlen(name));
    if (!st) {
      // Listed but not stat-able (a folder readable without search permission,
      // or an entry removed meanwhile): its type is still known from the listing.
      e.is_reparse = d_type == DT_LNK;
      e.is_dir = d_type == DT_DIR;
      return e;
    }
    const struct statx& sx = *st;
    e.is_reparse = S_ISLNK(sx.stx_mode);
    e.is_dir = S_ISDIR(sx.stx_mode);
    if (e.is_reparse) {
      struct statx target;
      e.is_dir = statx(dir_fd, name, AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, &target) == 0 &&
                 S_ISDIR(target.stx_mode);
    }
    // A folder's own blocks too: du counts them.
    e.alloc_size = sx.stx_blocks * 512;
    if (!e.is_dir) {
      e.size = sx.stx_size;
      e.inode = sx.stx_ino;
      e.links = sx.stx_nlink;
    }
    e.mtime_ms = unix_time_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    return e;
  }

  const bool batched_;

  friend std::optional<DirEntryView> linux_layer::stat_entry_in(int, const std::string&);
};

}  // namespace

namespace linux_layer {

std::optional<DirEntryView> stat_entry_in(int fd, const std::string& name) {
  struct statx sx;
  if (statx(fd, name.c_str(), STAT_FLAGS, STAT_MASK, &sx) != 0) return std::nullopt;
  LinuxDirLister::FolderMount own;
  DirEntryView e = LinuxDirLister::describe(fd, name.c_str(), DT_UNKNOWN, &sx);
  if (e.is_dir && !e.is_reparse) e.mount_point = LinuxDirLister::is_mount_point(fd, sx, own);
  e.name = {};
  return e;
}

std::optional<DirEntryView> stat_entry_as_listed(const std::string& folder, const std::string& name) {
  int fd;
  do {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<DirEntryView> out = stat_entry_in(fd, name);
  close(fd);
  return out;
}

}  // namespace linux_layer

DirLister& system_dir_lister() {
  static LinuxDirLister lister(StatMode::per_entry);
  return lister;
}

std::shared_ptr<DirLister> make_system_dir_lister(StatMode mode) { return std::make_shared<LinuxDirLister>(mode); }

}  // namespace vorlisk
