// The tree search on the subvolume of the held folder (tree id 0: the one its
// descriptor lies in), whole answers appended as the kernel wrote them.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/block_mounts.h"
#include "platform/btrfs_tree.h"
#include "platform/linux/entry_stat_linux.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// A MiB an answer: larger ones cost more in the kernel's touching of the
// whole buffer at each call than they save in calls.
constexpr size_t SEARCH_BUFFER_BYTES = size_t{1} << 20;

// Sole owner of a file descriptor, with -1 for none. A move leaves -1 in its source, so each
// descriptor is closed once, and declaring the moves rules out copies.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this test a move onto itself would close the held descriptor and leave -1.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it has to come straight after the failed call, before another call can overwrite
// it.
std::string system_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder that holds the entry at `path` below `top` (system bytes),
// opened name by name, no link followed.
Descriptor open_holder(int top, const std::string& path) {
  // A copy of the descriptor, so the answer can be closed while `top` stays open. For a path
  // without a slash this copy is the answer.
  Descriptor at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  // Only names followed by a slash are opened: "a/b/c" opens "a", then "b", and leaves "c" to
  // last_name. A failed open ends the loop and is returned as -1.
  for (size_t slash; at.get() >= 0 && (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = path.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return Descriptor();
    // The new folder is opened relative to the old one before the assignment closes the old one.
    at = Descriptor(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

std::string last_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One thread's search, with its buffer.
class LinuxSearch final : public BtrfsTree::Search {
 public:
  // The buffer holds the argument struct with the answer area right behind it. The descriptor is
  // borrowed from the tree, which must outlive the search.
  explicit LinuxSearch(int fd) : fd_(fd), buffer_(sizeof(btrfs_ioctl_search_args_v2) + SEARCH_BUFFER_BYTES) {}

  Result<std::string> items(uint64_t first, uint64_t last, const std::vector<uint32_t>& types) override {
    return items_since(first, last, types, 0);
  }

  // Gives the wanted items in key order, each as the kernel's header followed by its data. The
  // kernel compares `since` with the generation of the tree block an item lies in, so an unchanged
  // item comes too when its block was rewritten.
  Result<std::string> items_since(uint64_t first, uint64_t last, const std::vector<uint32_t>& types,
                                  uint64_t since) override {
    std::string out;
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer_.data());
    btrfs_ioctl_search_key key{};
    key.tree_id = 0;
    key.min_objectid = first;
    key.max_objectid = last;
    // The kernel treats object, type and offset as one combined key, so narrower type bounds would
    // cut only at the two ends of the range. All types are asked for, and the wanted ones are
    // picked out below.
    key.min_type = 0;
    key.max_type = 255;
    key.min_offset = 0;
    key.max_offset = UINT64_MAX;
    key.min_transid = since;
    key.max_transid = UINT64_MAX;
    for (;;) {
      // The kernel overwrites this field with the number of items found, so each round sets it
      // anew.
      key.nr_items = UINT32_MAX;
      args->key = key;
      args->buf_size = SEARCH_BUFFER_BYTES;
      if (::ioctl(fd_, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) return make_error(system_text("tree search"));
      const uint32_t found = args->key.nr_items;
      if (found == 0) return out;
      // The kernel's own headers give each item's place and type; the data
      // stays unread.
      size_t used = 0;
      btrfs_ioctl_search_header last_header{};
      for (uint32_t i = 0; i < found; ++i) {
        // This check keeps `used` within the buffer, so the subtraction in the length check below
        // cannot wrap.
        if (used + sizeof(last_header) > SEARCH_BUFFER_BYTES) return make_error("tree search: a short answer");
        const char* at = reinterpret_cast<const char*>(args->buf) + used;
        // Copied out because items are packed behind data of any length, so a header may lie
        // unaligned.
        std::memcpy(&last_header, at, sizeof(last_header));
        used += sizeof(last_header);
        if (last_header.len > SEARCH_BUFFER_BYTES - used) return make_error("tree search: a short answer");
        used += last_header.len;
        if (std::find(types.begin(), types.end(), last_header.type) != types.end()) {
          out.append(at, sizeof(last_header) + last_header.len);
        }
      }
      // On from the key after the last one given.
      key.min_objectid = last_header.objectid;
      key.min_type = last_header.type;
      key.min_offset = last_header.offset;
      // The next key counts up like a number with three digits. After (257, 108, 4096) comes (257,
      // 108, 4097); with the offset at its maximum comes (257, 109, 0), and with type 255 as well
      // (258, 0, 0). Starting from the last key itself would return that item again without end.
      if (key.min_offset < UINT64_MAX) {
        ++key.min_offset;
      } else if (key.min_type < 255) {
        ++key.min_type;
        key.min_offset = 0;
      } else if (key.min_objectid < last) {
        ++key.min_objectid;
        key.min_type = 0;
        key.min_offset = 0;
      } else {
        // The last possible key of the range was reached; stopping here also keeps the object
        // number from wrapping when `last` is UINT64_MAX.
        return out;
      }
      if (key.min_objectid > last) return out;
    }
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
};

// Holds the folder open for its whole life, so questions go to that same folder even if its path
// is renamed. Its searches borrow the descriptor; the only state that changes after construction
// is the kept holder folder, under its mutex.
class LinuxBtrfsTree final : public BtrfsTree {
 public:
  LinuxBtrfsTree(Descriptor fd, FileIdentity folder, uint32_t sector, std::vector<std::string> mounts)
      : fd_(std::move(fd)), folder_(folder), sector_(sector), mounts_(std::move(mounts)) {}

  FileIdentity folder() const override { return folder_; }
  uint32_t sector_bytes() const override { return sector_; }
  const std::vector<std::string>& mounts_below() const override { return mounts_; }

  Status sync() const override {
    if (::syncfs(fd_.get()) != 0) return make_error(system_text("cannot write out the file system"));
    return {};
  }

  Result<uint64_t> highest_object() const override {
    // Object numbers are handed out rising: the highest one is found by
    // asking for the first item at or above a number, halving the range.
    uint64_t low = BTRFS_FIRST_FREE_OBJECTID;
    uint64_t high = BTRFS_LAST_FREE_OBJECTID;
    while (low < high) {
      // Rounded up so that `middle` is above `low`. With low 300 and high 301 it is 301; rounded
      // down it would be 300, and finding object 300 would repeat the same round forever.
      const uint64_t middle = low + (high - low + 1) / 2;
      Result<std::optional<uint64_t>> first = first_object_from(middle);
      if (!first) return std::move(first).take_error();
      if (*first) {
        // Jumps to the object found, which may be well above `middle`. The highest object is never
        // below `low` once one was found; with none at all the answer stays
        // BTRFS_FIRST_FREE_OBJECTID.
        low = **first;
      } else {
        high = middle - 1;
      }
    }
    return low;
  }

  std::unique_ptr<Search> search() const override { return std::make_unique<LinuxSearch>(fd_.get()); }

  Result<uint64_t> generation() const override {
    btrfs_ioctl_fs_info_args args{};
    args.flags = BTRFS_FS_INFO_FLAG_GENERATION;
    if (::ioctl(fd_.get(), BTRFS_IOC_FS_INFO, &args) != 0) return make_error(system_text("file-system generation"));
    // The flag asks for the field on the way in and tells on the way out whether it was filled.
    if ((args.flags & BTRFS_FS_INFO_FLAG_GENERATION) == 0) return make_error("the system does not tell the generation");
    return uint64_t{args.generation};
  }

  Result<std::optional<std::string>> folder_path_of(uint64_t inode) const override {
    btrfs_ioctl_ino_lookup_args args{};
    args.treeid = 0;
    args.objectid = inode;
    if (::ioctl(fd_.get(), BTRFS_IOC_INO_LOOKUP, &args) != 0) {
      // No such object is an answer, not an error.
      if (errno == ENOENT) return std::optional<std::string>();
      return make_error(system_text("folder lookup"));
    }
    args.name[sizeof(args.name) - 1] = 0;
    std::string bytes(args.name);
    // The kernel ends the path with a slash: "a/b/" becomes "a/b", and the subvolume's top folder
    // stays "".
    if (!bytes.empty() && bytes.back() == '/') bytes.pop_back();
    return std::optional<std::string>(from_system_bytes(bytes));
  }

  bool link_names_folder(const std::string& path) const override {
    std::optional<DirEntryView> seen = as_listed(path);
    return seen && seen->is_reparse && seen->is_dir;
  }

  std::optional<int64_t> folder_mtime_ms(const std::string& path) const override {
    std::optional<DirEntryView> seen = as_listed(path);
    if (!seen || !seen->is_dir || seen->is_reparse) return std::nullopt;
    return seen->mtime_ms;
  }

 private:
  // The entry at `path` as the folder lister describes it in its folder,
  // which is kept for the next question: the entries asked about come folder
  // by folder.
  std::optional<DirEntryView> as_listed(const std::string& path) const {
    const std::string bytes = to_system_bytes(path);
    const size_t slash = bytes.rfind('/');
    // The slash is kept: "a/b/c" gives "a/b/", and "c" gives "".
    const std::string holder_path = slash == std::string::npos ? "" : bytes.substr(0, slash + 1);
    // Held until the entry is read, since another thread's question could otherwise replace and
    // close the holder in use.
    std::lock_guard lock(holder_mutex_);
    // The kept path starts as "", which is also the holder of a top-level entry, so the descriptor
    // is tested too. That also retries a holder that failed to open.
    if (holder_path != holder_path_ || holder_.get() < 0) {
      holder_ = open_holder(fd_.get(), bytes);
      holder_path_ = holder_path;
    }
    if (holder_.get() < 0) return std::nullopt;
    return linux_layer::stat_entry_in(holder_.get(), last_name(bytes));
  }

  // The object number of the first item at or above `from`, nothing when none.
  Result<std::optional<uint64_t>> first_object_from(uint64_t from) const {
    // The lower bounds left at zero admit any type, offset and generation; the upper ones must be
    // set, as zero there would shut items out.
    btrfs_ioctl_search_args args{};
    args.key.tree_id = 0;
    args.key.min_objectid = from;
    args.key.max_objectid = BTRFS_LAST_FREE_OBJECTID;
    args.key.max_type = 255;
    args.key.max_offset = UINT64_MAX;
    args.key.max_transid = UINT64_MAX;
    args.key.nr_items = 1;
    if (::ioctl(fd_.get(), BTRFS_IOC_TREE_SEARCH, &args) != 0) return make_error(system_text("tree search"));
    if (args.key.nr_items == 0) return std::optional<uint64_t>();
    btrfs_ioctl_search_header header;
    std::memcpy(&header, args.buf, sizeof(header));
    return std::optional<uint64_t>(header.objectid);
  }

  Descriptor fd_;
  FileIdentity folder_;
  uint32_t sector_;
  std::vector<std::string> mounts_;
  mutable std::mutex holder_mutex_;
  mutable std::string holder_path_;
  mutable Descriptor holder_;
};

std::vector<std::string> mounts_below_of(const std::string& bytes) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<MountedLocation> location = mounted_location(parse_mountinfo(text), bytes);
  std::vector<std::string> out;
  if (location) {
    for (const std::string& below : location->mounts_below) out.push_back(from_system_bytes(below));
  }
  return out;
}

}  // namespace

// Nothing means the folder cannot be opened or is not a btrfs folder this search handles; an error
// means it is not the folder expected.
std::optional<Result<std::unique_ptr<BtrfsTree>>> open_btrfs_tree(const std::string& path,
                                                                  const std::optional<FileIdentity>& expected) {
  const std::string bytes = to_system_bytes(path);
  // Opened for reading because syncfs and the ioctls do not work on an O_PATH descriptor.
  // O_NOFOLLOW refuses a link only as the last name of the path.
  Descriptor fd(::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct statfs fs;
  struct stat st;
  if (::fstatfs(fd.get(), &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC || ::fstat(fd.get(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || fs.f_bsize <= 0 || fs.f_bsize > (1 << 16)) {
    return std::nullopt;
  }
  const FileIdentity folder{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // The identity comes from the open descriptor, so the folder compared is the one searched later.
  if (expected && *expected != folder) {
    return Result<std::unique_ptr<BtrfsTree>>(make_error(path + " changed while it was read"));
  }
  std::unique_ptr<BtrfsTree> tree = std::make_unique<LinuxBtrfsTree>(
      std::move(fd), folder, static_cast<uint32_t>(fs.f_bsize), mounts_below_of(bytes));
  return Result<std::unique_ptr<BtrfsTree>>(std::move(tree));
}

}  // namespace vorlisk
