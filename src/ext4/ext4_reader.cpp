// The read keeps one small record per inode in use, sorted by inode number as
// the scan meets them (found by binary search; an inode a name gives that the
// scan did not is read by number, once), and one node per folder listed, for
// the paths of folders left to the caller. Links are resolved through the
// names of the folders on their way, each folder listed once for that. The
// folders wait in a heap ordered by inode number, and are listed in that
// order.
//
// The sorted read: the scan keeps the block map of every folder whose extents
// lie in its inode. When the folder at the top of the heap has one and its
// blocks are not in yet, they are read together with those of the planned
// folders numbered next, up to BLOCKS_READ_AT_ONCE blocks (folders are listed
// in about the order of their numbers): sorted by their place on the device,
// neighbours merged into large reads by several threads on a descriptor of
// the reader's own (ext4/ext4_sorted_read.h), each block taken apart in
// memory as soon as it is in (ext4/ext4_folder_blocks.h) with its checksum
// verified. Only the records wait until the folder is listed. Folders that
// the sorted read cannot take (inline data, block-mapped, a deeper extent
// tree) are listed through the library, block by block; both ways give the
// same listing.
#include "ext4/ext4_reader.h"

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/unix_time.h"
#include "ext4/ext4_folder_blocks.h"
#include "ext4/ext4_sorted_read.h"
#include "platform/device_reads.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The sorted read takes about this many folder blocks at once (more only for
// one folder larger than that): what they hold waits in memory until each
// folder is listed.
constexpr size_t BLOCKS_READ_AT_ONCE = 32768;

// The inodes whose checksums are verified together, in bytes.
constexpr size_t INODES_CHECKED_AT_ONCE_BYTES = size_t{4} << 20;

// Calls `work(i)` for every i below `count`, shared among up to READ_THREADS
// threads (fewer when no more can start).
template <typename Work>
void in_threads(size_t count, const Work& work) {
  constexpr size_t CHUNK = 512;
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t at; (at = next.fetch_add(CHUNK, std::memory_order_relaxed)) < count;) {
      for (size_t i = at; i < std::min(count, at + CHUNK); ++i) work(i);
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min<size_t>(READ_THREADS, (count + CHUNK - 1) / CHUNK);
  for (size_t t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& thread : threads) thread.join();
}

// A directory record is at least 8 bytes on the device, a named one 12.
constexpr uint64_t MIN_RECORD_BYTES = 8;
constexpr uint64_t MIN_NAMED_RECORD_BYTES = 12;

struct InodeFacts {
  uint32_t ino = 0;
  uint16_t mode = 0;
  uint16_t links = 0;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  uint32_t flags = 0;
  bool listed = false;       // a folder already queued (or the location itself)
  bool no_contents = false;  // a folder read without what lies below it
};

// One folder met: its parent node and its name, for paths below the location.
struct FolderNode {
  uint32_t parent = 0;  // node index; the location's node is its own parent
  uint32_t name_offset = 0;
  uint32_t name_length = 0;
};

// A folder's blocks for the sorted read, from its inode, and what they gave.
struct PlannedFolder {
  std::vector<uint64_t> blocks;     // by logical order
  std::vector<FolderBlock> parsed;  // one for each of `blocks`, once read
  uint32_t generation = 0;          // for the blocks' checksums
  bool fetched = false;
};

struct QueuedFolder {
  uint32_t ino;
  uint32_t node;
  Frn frn;
  bool inline_data;
  bool operator>(const QueuedFolder& other) const { return ino > other.ino; }
};

std::string reason_of(errcode_t code) { return error_message(code); }

void load_error_texts() {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
}

int64_t mtime_ms_of(const ext2_inode_large& inode, size_t inode_size) {
  int64_t sec = static_cast<int32_t>(inode.i_mtime);
  uint32_t nsec = 0;
  constexpr size_t extra_end = offsetof(ext2_inode_large, i_mtime_extra) + sizeof(inode.i_mtime_extra);
  const size_t large_bytes = EXT2_GOOD_OLD_INODE_SIZE + static_cast<size_t>(inode.i_extra_isize);
  if (inode_size >= extra_end && large_bytes >= extra_end && large_bytes <= inode_size) {
    const uint32_t extra = inode.i_mtime_extra;
    sec += static_cast<int64_t>(extra & EXT4_EPOCH_MASK) << 32;
    nsec = std::min<uint32_t>(extra >> EXT4_EPOCH_BITS, 999'999'999);
  }
  return unix_time_ms(sec, nsec);
}

// What an inode in use tells, as the kernel's getattr shows it; nothing for
// an inode not in use.
std::optional<InodeFacts> facts_from(ext2_filsys fs, uint32_t ino, ext2_inode_large& inode, size_t inode_size) {
  if (inode.i_links_count == 0 || inode.i_mode == 0) return std::nullopt;
  InodeFacts f;
  f.ino = ino;
  f.mode = inode.i_mode;
  f.links = inode.i_links_count;
  f.flags = inode.i_flags;
  // The size's high word counts for regular files, and for all on volumes
  // with large folders.
  f.size = inode.i_size;
  if (LINUX_S_ISREG(inode.i_mode) || ext2fs_has_feature_largedir(fs->super)) {
    f.size |= uint64_t{inode.i_size_high} << 32;
  }
  f.alloc_size = ext2fs_get_stat_i_blocks(fs, reinterpret_cast<ext2_inode*>(&inode)) * 512;
  // Inline bytes take no block of their own: a file shows them rounded up to
  // whole 512-byte units beside its blocks.
  if (LINUX_S_ISREG(inode.i_mode) && (inode.i_flags & EXT4_INLINE_DATA_FL)) f.alloc_size += (f.size + 511) / 512 * 512;
  f.mtime_ms = mtime_ms_of(inode, inode_size);
  return f;
}

class Ext4Pass {
 public:
  Ext4Pass(ext2_filsys fs, const Ext4Source& source, uint64_t device_bytes, std::atomic<uint64_t>& counter)
      : fs_(fs), source_(source), counter_(counter) {
    max_records_ = device_bytes / MIN_RECORD_BYTES;
    max_entries_ = std::min<uint64_t>(MAX_INDEX_RECORDS, device_bytes / MIN_NAMED_RECORD_BYTES);
    // Folders take far less of a sound volume.
    planned_budget_ = ext2fs_blocks_count(fs->super) / 4;
  }

  Status scan_inodes();
  Result<Ext4Read> read_folders();

 private:
  // The facts of an inode in use: from the table scan, else read by its
  // number (once), as the kernel reads an inode a name gives.
  InodeFacts* facts_of(uint64_t ino) {
    if (ino == 0 || ino > fs_->super->s_inodes_count) return nullptr;
    auto it = std::lower_bound(inodes_.begin(), inodes_.end(), ino,
                               [](const InodeFacts& f, uint64_t n) { return f.ino < n; });
    if (it != inodes_.end() && it->ino == ino) return &*it;
    auto [read, fresh] = read_by_number_.try_emplace(static_cast<uint32_t>(ino));
    if (fresh) {
      std::vector<unsigned char> buffer(std::max(inode_size_, sizeof(ext2_inode_large)));
      auto* inode = reinterpret_cast<ext2_inode_large*>(buffer.data());
      if (ext2fs_read_inode_full(fs_, static_cast<ext2_ino_t>(ino), reinterpret_cast<ext2_inode*>(inode),
                                 static_cast<int>(inode_size_)) == 0) {
        read->second = facts_from(fs_, static_cast<uint32_t>(ino), *inode, inode_size_);
      }
    }
    return read->second ? &*read->second : nullptr;
  }
  // Whether the link `link` in the folder `folder` resolves to a folder of the volume.
  bool link_names_folder(uint32_t link, uint32_t folder);
  // The inode a target resolves to from `folder`, 0 when it leaves the volume or names nothing.
  uint32_t resolve(uint32_t folder, std::string_view target, int& follows);
  uint32_t child_of(uint32_t folder, std::string_view name);
  std::optional<std::string> link_target(uint32_t link);
  // The inode of a path inside the file system, as its bytes; 0 when it names nothing.
  ext2_ino_t lookup(const std::string& path);
  std::string path_of(uint32_t node, std::string_view last = {}) const;
  uint32_t add_node(uint32_t parent, std::string_view name);
  void list_folder(const QueuedFolder& folder);
  bool hashed_root_is_sound(uint32_t ino);
  int take_record(const struct ext2_dir_entry* dirent);
  // Counts one more record looked at; false past the device's bound.
  bool count_records(uint64_t count);
  int take_entry(uint32_t inode, std::string_view bytes);
  void list_blocks(const QueuedFolder& folder, const InodeFacts& facts);
  void plan_folder(uint32_t ino, const ext2_inode_large& inode, const InodeFacts& facts);
  // Reads the blocks of `first` and of every planned folder waiting in the
  // heap; false when the device cannot be read that way.
  bool read_sorted(uint32_t first);
  void list_planned(const QueuedFolder& folder, PlannedFolder& planned);
  // Takes the records of a block; false when the listing must end.
  bool take_block(const FolderBlock& block);
  void push_folder(const QueuedFolder& folder) {
    queue_.push_back(folder);
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  }
  static errcode_t generation_of(ext2_filsys fs, ext2_ino_t ino, struct ext2_inode* inode);

  ext2_filsys fs_;
  const Ext4Source& source_;
  std::atomic<uint64_t>& counter_;
  uint64_t max_records_ = 0;
  uint64_t max_entries_ = 0;
  uint64_t records_seen_ = 0;
  bool over_limit_ = false;

  size_t inode_size_ = EXT2_INODE_SIZE(fs_->super);
  std::vector<InodeFacts> inodes_;
  std::map<uint32_t, std::optional<InodeFacts>> read_by_number_;
  std::unordered_set<Frn> unreadable_;
  const bool checksums_ = ext2fs_has_feature_metadata_csum(fs_->super);
  // The names of the folders that link targets pass through, each listed once.
  std::unordered_map<uint32_t, std::unordered_map<std::string, uint32_t>> names_of_;
  uint32_t mount_root_ino_ = 0;
  std::vector<FolderNode> nodes_;
  std::string node_names_;
  std::vector<QueuedFolder> queue_;  // a heap, least inode number first
  std::unordered_map<uint32_t, PlannedFolder> planned_;
  std::vector<uint32_t> planned_order_;  // the planned folders' numbers, ascending
  uint64_t planned_budget_ = 0;  // blocks the plans may still hold
  std::unique_ptr<DeviceReads> device_;
  bool device_failed_ = false;
  Ext4Read out_;
  Frn next_frn_ = 100;
  // The folder being listed.
  QueuedFolder current_{};
  uint64_t listed_here_ = 0;
};

Status Ext4Pass::scan_inodes() {
  const size_t inode_size = EXT2_INODE_SIZE(fs_->super);
  const uint64_t inodes_count = fs_->super->s_inodes_count;
  ext2_inode_scan scan = nullptr;
  if (errcode_t err = ext2fs_open_inode_scan(fs_, 0, &scan)) {
    return make_error(fmt::format("{}: cannot read the inode table ({})", source_.device, reason_of(err)));
  }
  ext2fs_inode_scan_flags(scan, EXT2_SF_SKIP_MISSING_ITABLE | EXT2_SF_DO_LAZY, 0);
  // The inodes in use wait in a batch, whose checksums the threads verify
  // together; they are then taken in the scan's order.
  const size_t slot = (std::max(inode_size, sizeof(ext2_inode_large)) + 7) / 8 * 8;
  const size_t batch =
      static_cast<size_t>(std::clamp<uint64_t>(inodes_count, 1, std::max<size_t>(1, INODES_CHECKED_AT_ONCE_BYTES / slot)));
  std::vector<unsigned char> pending(slot * batch);
  std::vector<InodeFacts> pending_facts;
  pending_facts.reserve(batch);
  auto inode_at = [&](size_t i) { return reinterpret_cast<ext2_inode_large*>(pending.data() + i * slot); };
  auto take_pending = [&] {
    std::vector<unsigned char> sound(pending_facts.size(), 1);
    if (checksums_) {
      in_threads(pending_facts.size(), [&](size_t i) {
        sound[i] = ext2fs_inode_csum_verify(fs_, pending_facts[i].ino, inode_at(i)) ? 1 : 0;
      });
    }
    for (size_t i = 0; i < pending_facts.size(); ++i) {
      if (!sound[i]) continue;
      const InodeFacts& f = pending_facts[i];
      inodes_.push_back(f);
      if (source_.sorted_read && LINUX_S_ISDIR(f.mode)) plan_folder(f.ino, *inode_at(i), f);
    }
    pending_facts.clear();
  };
  Status status;
  uint64_t last = 0;
  for (;;) {
    ext2_ino_t ino = 0;
    ext2_inode_large* inode = inode_at(pending_facts.size());
    errcode_t err = ext2fs_get_next_inode_full(scan, &ino, reinterpret_cast<ext2_inode*>(inode),
                                               static_cast<int>(inode_size));
    // An inode in a block listed as bad is read by number if a name gives it;
    // one whose checksum fails is refused, as the kernel refuses it.
    if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE || err == EXT2_ET_INODE_CSUM_INVALID ||
        err == EXT2_ET_INODE_IS_GARBAGE) {
      continue;
    }
    if (err) {
      status = make_error(fmt::format("{}: cannot read the inode table ({})", source_.device, reason_of(err)));
      break;
    }
    if (ino == 0) break;
    // The scan counts upwards and never past the inode count.
    if (ino <= last || ino > inodes_count) break;
    last = ino;
    std::optional<InodeFacts> f = facts_from(fs_, ino, *inode, inode_size);
    // Only an inode in use is looked at, so only its checksum is verified.
    if (f) {
      pending_facts.push_back(*f);
      if (pending_facts.size() == batch) take_pending();
    }
  }
  take_pending();
  ext2fs_close_inode_scan(scan);
  return status;
}

ext2_ino_t Ext4Pass::lookup(const std::string& path) {
  // One name at a time, each a folder: a link on the way is not followed.
  const std::string bytes = to_system_bytes(path);
  ext2_ino_t at = EXT2_ROOT_INO;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t end = bytes.find('/', pos);
    if (end == std::string::npos) end = bytes.size();
    if (end > pos) {
      ext2_ino_t next = 0;
      if (ext2fs_lookup(fs_, at, bytes.data() + pos, static_cast<int>(end - pos), nullptr, &next) != 0) return 0;
      const InodeFacts* facts = facts_of(next);
      if (!facts || !LINUX_S_ISDIR(facts->mode)) return 0;
      at = next;
    }
    pos = end + 1;
  }
  return at;
}

uint32_t Ext4Pass::add_node(uint32_t parent, std::string_view name) {
  FolderNode node{parent, static_cast<uint32_t>(node_names_.size()), static_cast<uint32_t>(name.size())};
  node_names_.append(name);
  nodes_.push_back(node);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

std::string Ext4Pass::path_of(uint32_t node, std::string_view last) const {
  std::vector<std::string_view> parts;
  if (!last.empty()) parts.push_back(last);
  for (uint32_t n = node; n != 0; n = nodes_[n].parent) {
    parts.push_back(std::string_view(node_names_).substr(nodes_[n].name_offset, nodes_[n].name_length));
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path.append(*it);
  }
  return path;
}

bool Ext4Pass::count_records(uint64_t count) {
  records_seen_ += count;
  if (records_seen_ > max_records_) over_limit_ = true;
  return !over_limit_;
}

int Ext4Pass::take_record(const struct ext2_dir_entry* dirent) {
  if (!count_records(1)) return DIRENT_ABORT;
  if (dirent->inode == 0) return 0;
  const int length = ext2fs_dirent_name_len(dirent);
  if (length <= 0) return 0;
  return take_entry(dirent->inode, std::string_view(dirent->name, static_cast<size_t>(length)));
}

int Ext4Pass::take_entry(uint32_t inode, std::string_view bytes) {
  if (bytes == "." || bytes == "..") return 0;
  // No listing can hold such a name: a damaged record.
  if (bytes.find('/') != std::string_view::npos || bytes.find('\0') != std::string_view::npos) return 0;
  InodeFacts* f = facts_of(inode);
  if (!f) return 0;
  if (out_.entries.size() >= max_entries_) {
    over_limit_ = true;
    return DIRENT_ABORT;
  }

  ScanListEntry fields;
  fields.frn = next_frn_++;
  fields.parent_frn = current_.frn;
  fields.mtime_ms = f->mtime_ms;
  const bool folder = LINUX_S_ISDIR(f->mode);
  bool is_dir = folder;
  if (LINUX_S_ISLNK(f->mode)) is_dir = link_names_folder(f->ino, current_.ino);
  fields.is_dir = is_dir ? 1 : 0;
  if (!is_dir) fields.size = f->size;
  // A folder's own blocks count as du counts them (a link shown as a folder
  // holds the link's own); a folder read without contents is a mount point,
  // whose blocks shown are another file system's.
  fields.alloc_size = folder && f->no_contents ? 0 : f->alloc_size;
  if (folder && f->no_contents && !f->listed && !source_.empty_folder_mtimes.empty()) {
    std::string text;
    append_from_system_bytes(text, bytes);
    auto shown = source_.empty_folder_mtimes.find(path_of(current_.node, text));
    if (shown != source_.empty_folder_mtimes.end()) fields.mtime_ms = shown->second;
  }
  if (!out_.entries.add_with(fields, [&](std::string& names) { append_from_system_bytes(names, bytes); })) return 0;
  ++listed_here_;
  if (!folder && f->links > 1) out_.shared_inodes.emplace_back(fields.frn, f->ino);
  if (folder && !f->listed) {
    // A folder is listed once, whatever number of names a damaged volume gives it.
    f->listed = true;
    if (f->no_contents) return 0;
    std::string name;
    append_from_system_bytes(name, bytes);
    const uint32_t node = add_node(current_.node, name);
    if (f->flags & EXT4_ENCRYPT_FL) {
      out_.unread_folders.push_back(Ext4Folder{fields.frn, path_of(node)});
    } else {
      push_folder(QueuedFolder{f->ino, node, fields.frn, (f->flags & EXT4_INLINE_DATA_FL) != 0});
    }
  }
  return 0;
}

// A link is followed as the kernel follows it, at most this often in one resolution.
constexpr int MAX_LINK_FOLLOWS = 40;

std::optional<std::string> Ext4Pass::link_target(uint32_t link) {
  std::vector<unsigned char> buffer(std::max(inode_size_, sizeof(ext2_inode_large)));
  auto* inode = reinterpret_cast<ext2_inode_large*>(buffer.data());
  auto* small = reinterpret_cast<ext2_inode*>(inode);
  if (ext2fs_read_inode_full(fs_, link, small, static_cast<int>(inode_size_)) != 0) return std::nullopt;
  if (!LINUX_S_ISLNK(inode->i_mode) || (inode->i_flags & EXT4_ENCRYPT_FL)) return std::nullopt;
  const size_t length = inode->i_size;  // the low word only: a link is shorter than a block
  if (length == 0 || length >= fs_->blocksize) return std::nullopt;
  std::string target(fs_->blocksize, '\0');
  if (inode->i_flags & EXT4_INLINE_DATA_FL) {
    size_t got = 0;
    if (ext2fs_inline_data_size(fs_, link, &got) != 0 || got < length || got > target.size()) return std::nullopt;
    if (ext2fs_inline_data_get(fs_, link, small, target.data(), &got) != 0) return std::nullopt;
  } else if (ext2fs_is_fast_symlink(small)) {
    if (length > sizeof(inode->i_block)) return std::nullopt;
    std::memcpy(target.data(), inode->i_block, length);
  } else {
    blk64_t block = 0;
    if (ext2fs_bmap2(fs_, link, small, nullptr, 0, 0, nullptr, &block) != 0 || block == 0 ||
        block >= ext2fs_blocks_count(fs_->super)) {
      return std::nullopt;
    }
    if (io_channel_read_blk64(fs_->io, block, 1, target.data()) != 0) return std::nullopt;
  }
  target.resize(length);
  if (target.find('\0') != std::string::npos) return std::nullopt;
  return target;
}

uint32_t Ext4Pass::child_of(uint32_t folder, std::string_view name) {
  InodeFacts* f = facts_of(folder);
  if (!f || !LINUX_S_ISDIR(f->mode) || (f->flags & EXT4_ENCRYPT_FL)) return 0;
  auto [names, fresh] = names_of_.try_emplace(folder);
  if (fresh) {
    struct Listing {
      std::unordered_map<std::string, uint32_t>& names;
      Ext4Pass& pass;
    } listing{names->second, *this};
    auto callback = [](ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* data) {
      auto& l = *static_cast<Listing*>(data);
      if (++l.pass.records_seen_ > l.pass.max_records_) {
        l.pass.over_limit_ = true;
        return DIRENT_ABORT;
      }
      const int length = ext2fs_dirent_name_len(dirent);
      if (dirent->inode != 0 && length > 0) l.names.emplace(std::string(dirent->name, static_cast<size_t>(length)), dirent->inode);
      return 0;
    };
    const int flags = DIRENT_FLAG_INCLUDE_EMPTY | ((f->flags & EXT4_INLINE_DATA_FL) ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0);
    (void)ext2fs_dir_iterate2(fs_, folder, flags, nullptr, callback, &listing);
  }
  auto it = names->second.find(std::string(name));
  return it == names->second.end() ? 0 : it->second;
}

uint32_t Ext4Pass::resolve(uint32_t folder, std::string_view target, int& follows) {
  if (target.empty() || mount_root_ino_ == 0) return 0;
  uint32_t at = folder;
  if (target.front() == '/') {
    // An absolute target is in the volume only below its mount point.
    const std::string mount = to_system_bytes(source_.mount_point);
    if (mount.empty()) return 0;
    if (mount != "/") {
      if (!target.starts_with(mount) || (target.size() > mount.size() && target[mount.size()] != '/')) return 0;
      target.remove_prefix(mount.size());
    }
    at = mount_root_ino_;
  }
  while (!target.empty()) {
    const size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    InodeFacts* here = facts_of(at);
    if (!here || !LINUX_S_ISDIR(here->mode)) return 0;
    // Below a mount point lies another file system.
    if (here->no_contents && at != folder) return 0;
    if (part == "..") {
      if (at == mount_root_ino_) return 0;  // above the mount: outside the volume
      at = child_of(at, "..");
      if (at == 0) return 0;
      continue;
    }
    uint32_t next = child_of(at, part);
    InodeFacts* found = next ? facts_of(next) : nullptr;
    if (!found) return 0;
    if (LINUX_S_ISLNK(found->mode)) {
      if (++follows > MAX_LINK_FOLLOWS) return 0;
      std::optional<std::string> inner = link_target(next);
      if (!inner) return 0;
      next = resolve(at, *inner, follows);
      if (next == 0) return 0;
    }
    at = next;
  }
  return at;
}

bool Ext4Pass::link_names_folder(uint32_t link, uint32_t folder) {
  std::optional<std::string> target = link_target(link);
  if (!target) return false;
  int follows = 0;
  const uint32_t resolved = resolve(folder, *target, follows);
  InodeFacts* f = resolved ? facts_of(resolved) : nullptr;
  return f && LINUX_S_ISDIR(f->mode);
}

// Whether the hashed index of folder `ino` has the root the kernel accepts:
// a known hash, an index of at most the depth the volume allows, and a count
// within the root's limit, which is what the block holds.
bool Ext4Pass::hashed_root_is_sound(uint32_t ino) {
  blk64_t block = 0;
  if (ext2fs_bmap2(fs_, ino, nullptr, nullptr, 0, 0, nullptr, &block) != 0 || block == 0) return false;
  std::vector<unsigned char> bytes(fs_->blocksize);
  if (io_channel_read_blk64(fs_->io, block, 1, bytes.data()) != 0) return false;
  return vorlisk::hashed_root_is_sound(bytes.data(), bytes.size(), ext2fs_has_feature_largedir(fs_->super),
                                       ext2fs_has_feature_metadata_csum(fs_->super));
}

void Ext4Pass::list_folder(const QueuedFolder& folder) {
  current_ = folder;
  listed_here_ = 0;
  // A hashed folder whose index the kernel refuses it refuses to list on a
  // volume with checksums (without them it lists the blocks one by one, as
  // the reader does).
  const InodeFacts* facts = facts_of(folder.ino);
  auto planned = planned_.find(folder.ino);
  if (planned != planned_.end() && !planned->second.fetched) {
    if (!read_sorted(folder.ino)) planned_.clear();
    planned = planned_.find(folder.ino);
  }
  const bool hashed = facts && (facts->flags & EXT2_INDEX_FL);
  if (checksums_ && hashed && ext2fs_has_feature_dir_index(fs_->super) &&
      !(planned != planned_.end() ? planned->second.parsed.front().root_sound : hashed_root_is_sound(folder.ino))) {
    unreadable_.insert(folder.frn);
  } else if (planned != planned_.end()) {
    list_planned(folder, planned->second);
  } else if (folder.inline_data || !facts) {
    auto callback = [](ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* self) {
      return static_cast<Ext4Pass*>(self)->take_record(dirent);
    };
    // A read failure part-way keeps what was read, as a listing does, and
    // marks the folder.
    // (Asked of a folder without inline data, libext2fs reads it as damaged.)
    const int flags = DIRENT_FLAG_INCLUDE_EMPTY | (folder.inline_data ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0);
    if (ext2fs_dir_iterate2(fs_, folder.ino, flags, nullptr, callback, this) != 0) unreadable_.insert(folder.frn);
  } else {
    list_blocks(folder, *facts);
  }
  if (planned != planned_.end()) planned_.erase(planned);
  if (listed_here_ > 0) counter_.fetch_add(listed_here_, std::memory_order_relaxed);
}

bool Ext4Pass::take_block(const FolderBlock& block) {
  if (!count_records(block.record_count)) return false;
  for (const FolderRecord& record : block.records) {
    if (take_entry(record.inode, block.name(record)) & DIRENT_ABORT) return false;
  }
  return true;
}

// As list_blocks reads them: a refused block is left out, a bad record ends
// its block, either marks the folder, and a hashed folder's listing ends at
// the first.
void Ext4Pass::list_planned(const QueuedFolder& folder, PlannedFolder& planned) {
  const InodeFacts* facts = facts_of(folder.ino);
  const bool hashed = facts && (facts->flags & EXT2_INDEX_FL);
  bool damaged = false;
  for (const FolderBlock& block : planned.parsed) {
    if (block.refused) {
      damaged = true;
      if (hashed) break;
      continue;
    }
    if (!take_block(block)) break;
    if (block.bad_record) {
      damaged = true;
      if (hashed) break;
    }
  }
  if (damaged) unreadable_.insert(folder.frn);
}

void Ext4Pass::plan_folder(uint32_t ino, const ext2_inode_large& inode, const InodeFacts& facts) {
  if (!(facts.flags & EXT4_EXTENTS_FL) || (facts.flags & (EXT4_INLINE_DATA_FL | EXT4_ENCRYPT_FL))) return;
  const uint64_t size = fs_->blocksize;
  const uint64_t block_count = facts.size / size + (facts.size % size != 0);
  std::optional<FolderExtents> extents = folder_blocks_from_extents(
      reinterpret_cast<const unsigned char*>(inode.i_block), block_count, ext2fs_blocks_count(fs_->super));
  // A hashed folder's root must be its first block; one without blocks is
  // left to the library.
  if (!extents || extents->blocks.empty() || ((facts.flags & EXT2_INDEX_FL) && !extents->starts_at_zero)) return;
  // Only a damaged volume's folders hold more blocks than this.
  if (extents->blocks.size() > planned_budget_) return;
  planned_budget_ -= extents->blocks.size();
  PlannedFolder& planned = planned_[ino];
  planned_order_.push_back(ino);  // the scan counts upwards
  planned.blocks = std::move(extents->blocks);
  planned.generation = inode.i_generation;
}

// The inode the checksum of a folder block takes (its generation), for the
// planned folders, so that the threads ask the library for no inode.
errcode_t Ext4Pass::generation_of(ext2_filsys fs, ext2_ino_t ino, struct ext2_inode* inode) {
  const auto& planned = static_cast<const Ext4Pass*>(fs->priv_data)->planned_;
  auto it = planned.find(ino);
  if (it == planned.end()) return EXT2_ET_CALLBACK_NOTHANDLED;
  std::memset(inode, 0, sizeof *inode);
  inode->i_generation = it->second.generation;
  return 0;
}

bool Ext4Pass::read_sorted(uint32_t first) {
  if (device_failed_) return false;
  if (!device_) {
    device_ = source_.open_device ? device_reads_of(source_.open_device()) : open_device_reads(source_.device);
    if (!device_) {
      device_failed_ = true;
      return false;
    }
  }
  // Each wanted block's mark is its place in `pieces`.
  struct Piece {
    uint32_t ino;
    PlannedFolder* folder;
    size_t index;
  };
  std::vector<Piece> pieces;
  std::vector<WantedBlock> wanted;
  auto take = [&](uint32_t ino) {
    auto it = planned_.find(ino);
    if (it == planned_.end() || it->second.fetched) return;
    PlannedFolder& planned = it->second;
    planned.fetched = true;
    planned.parsed.resize(planned.blocks.size());
    for (size_t i = 0; i < planned.blocks.size(); ++i) {
      wanted.push_back(WantedBlock{planned.blocks[i], pieces.size()});
      pieces.push_back(Piece{ino, &planned, i});
    }
  };
  // The folders are listed in about the order of their numbers: the next
  // ones from `first` on come in the same read, up to a bound of blocks.
  take(first);
  for (auto it = std::lower_bound(planned_order_.begin(), planned_order_.end(), first);
       it != planned_order_.end() && wanted.size() < BLOCKS_READ_AT_ONCE; ++it) {
    take(*it);
  }

  const size_t size = fs_->blocksize;
  const uint64_t inodes_count = fs_->super->s_inodes_count;
  const bool checksums = ext2fs_has_feature_metadata_csum(fs_->super);
  const bool verify = checksums && !(fs_->flags & EXT2_FLAG_IGNORE_CSUM_ERRORS);
  const bool largedir = ext2fs_has_feature_largedir(fs_->super);
  auto parse = [&](size_t mark, unsigned char* bytes) {
    const Piece& piece = pieces[mark];
    FolderBlock& out = piece.folder->parsed[piece.index];
    if (!bytes) {
      out.refused = true;
      return;
    }
    if (piece.index == 0) out.root_sound = vorlisk::hashed_root_is_sound(bytes, size, largedir, checksums);
    if (verify && !ext2fs_dir_block_csum_verify(fs_, piece.ino, reinterpret_cast<struct ext2_dir_entry*>(bytes))) {
      out.refused = true;
      return;
    }
    parse_folder_block(bytes, size, inodes_count, out);
  };
  // The checksums ask the library for each folder's inode: it is served from
  // the plans while the threads read.
  struct ServedInodes {
    ext2_filsys fs;
    void* kept_data = fs->priv_data;
    decltype(fs->read_inode) kept_hook = fs->read_inode;
    ServedInodes(ext2_filsys f, Ext4Pass* pass) : fs(f) {
      fs->priv_data = pass;
      fs->read_inode = &Ext4Pass::generation_of;
    }
    ~ServedInodes() {
      fs->read_inode = kept_hook;
      fs->priv_data = kept_data;
    }
  } served(fs_, this);
  read_sorted_blocks(*device_, size, wanted, parse);
  return true;
}

// The folder's blocks in order, as the kernel's listing reads them: up to its
// size; a block whose checksum fails is left out and a record that fails the
// kernel's checks ends its block (a hashed folder's listing ends there, as the
// kernel refuses it); either marks the folder as one that could not be listed.
void Ext4Pass::list_blocks(const QueuedFolder& folder, const InodeFacts& facts) {
  struct Listing {
    Ext4Pass& pass;
    const InodeFacts& facts;
    bool hashed;
    bool damaged = false;
    std::vector<char> block;
  } listing{*this, facts, (facts.flags & EXT2_INDEX_FL) != 0, false, std::vector<char>(fs_->blocksize)};
  auto callback = [](ext2_filsys fs, blk64_t* number, e2_blkcnt_t index, blk64_t, int, void* data) -> int {
    auto& l = *static_cast<Listing*>(data);
    if (index < 0) return 0;
    const uint64_t size = fs->blocksize;
    if (static_cast<uint64_t>(index) >= l.facts.size / size + (l.facts.size % size != 0)) return BLOCK_ABORT;
    if (ext2fs_read_dir_block4(fs, *number, l.block.data(), 0, l.facts.ino) != 0) {
      l.damaged = true;
      return l.hashed ? BLOCK_ABORT : 0;
    }
    FolderBlock parsed;
    parse_folder_block(reinterpret_cast<const unsigned char*>(l.block.data()), size, fs->super->s_inodes_count, parsed);
    if (!l.pass.take_block(parsed)) return BLOCK_ABORT;
    if (parsed.bad_record) {
      l.damaged = true;
      return l.hashed ? BLOCK_ABORT : 0;
    }
    return 0;
  };
  const errcode_t err = ext2fs_block_iterate3(fs_, folder.ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr,
                                              callback, &listing);
  if (err != 0 || listing.damaged) unreadable_.insert(folder.frn);
}

Result<Ext4Read> Ext4Pass::read_folders() {
  const ext2_ino_t top = lookup(source_.below);
  InodeFacts* top_facts = top ? facts_of(top) : nullptr;
  if (!top_facts || !LINUX_S_ISDIR(top_facts->mode)) {
    return make_error(fmt::format("{} is not a folder of {}", source_.below, source_.device));
  }
  if (source_.top_inode != 0 && top != source_.top_inode) {
    return make_error(fmt::format("{} of {} is not the folder asked for", source_.below, source_.device));
  }
  for (const std::string& hidden : source_.empty_folders) {
    std::string path = source_.below;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += hidden;
    const ext2_ino_t ino = lookup(path);
    InodeFacts* f = ino ? facts_of(ino) : nullptr;
    if (f && LINUX_S_ISDIR(f->mode) && f != top_facts) f->no_contents = true;
  }
  top_facts->listed = true;
  const uint64_t top_alloc = top_facts->alloc_size;  // the location's own folder
  {
    const ext2_ino_t mount_root = lookup(source_.mount_root);
    InodeFacts* f = mount_root ? facts_of(mount_root) : nullptr;
    if (f && LINUX_S_ISDIR(f->mode)) mount_root_ino_ = mount_root;
  }
  nodes_.push_back(FolderNode{});
  if (top_facts->flags & EXT4_ENCRYPT_FL) {
    out_.unread_folders.push_back(Ext4Folder{ROOT_FRN, ""});
  } else {
    push_folder(QueuedFolder{top, 0, ROOT_FRN, (top_facts->flags & EXT4_INLINE_DATA_FL) != 0});
  }
  while (!queue_.empty() && !over_limit_) {
    std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
    const QueuedFolder folder = queue_.back();
    queue_.pop_back();
    list_folder(folder);
  }
  if (over_limit_) {
    return make_error(fmt::format("{}: the volume's counts are damaged (more folder entries than the device holds)",
                                  source_.device));
  }
  if (!unreadable_.empty()) out_.entries.mark_unreadable(unreadable_);
  out_.entries.root_alloc_size = top_alloc;
  return std::move(out_);
}

// The superblock's counts against the device, before libext2fs sizes anything
// by them: the blocks and the inode tables must lie on the device.
// How the library opens the device: by its path, or by a fresh descriptor of
// the one the source holds.
struct DeviceOpening {
  io_manager manager = unix_io_manager;
  std::string name;
};

Result<DeviceOpening> opening_of(const Ext4Source& source) {
  if (!source.open_device) return DeviceOpening{unix_io_manager, source.device};
  const int fd = source.open_device();
  if (fd < 0) return make_error(fmt::format("cannot open {} as an ext2/3/4 file system (no descriptor)", source.device));
  return DeviceOpening{unixfd_io_manager, std::to_string(fd)};
}

Status check_superblock(const Ext4Source& source, uint64_t& device_bytes) {
  const std::string& device = source.device;
  if (source.open_device) {
    device_bytes = source.device_bytes;
  } else {
    blk64_t kib = 0;
    if (errcode_t err = ext2fs_get_device_size2(device.c_str(), 1024, &kib)) {
      return make_error(fmt::format("cannot open {} as an ext2/3/4 file system ({})", device, reason_of(err)));
    }
    device_bytes = kib * 1024;
  }
  Result<DeviceOpening> opening = opening_of(source);
  if (!opening) return std::move(opening).take_error();
  io_channel io = nullptr;
  if (errcode_t err = opening->manager->open(opening->name.c_str(), 0, &io)) {
    return make_error(fmt::format("cannot open {} as an ext2/3/4 file system ({})", device, reason_of(err)));
  }
  struct ext2_super_block super {};
  errcode_t err = io_channel_set_blksize(io, SUPERBLOCK_OFFSET);
  if (!err) err = io_channel_read_blk64(io, 1, -static_cast<int>(sizeof(super)), &super);
  io_channel_close(io);
  if (err) return make_error(fmt::format("cannot open {} as an ext2/3/4 file system ({})", device, reason_of(err)));
  auto damaged = [&](const char* which) {
    return make_error(fmt::format("{}: the volume's counts are damaged ({})", device, which));
  };
  if (ext2fs_le16_to_cpu(super.s_magic) != EXT2_SUPER_MAGIC) {
    return make_error(fmt::format("cannot open {} as an ext2/3/4 file system (no ext2/3/4 superblock)", device));
  }
  const uint32_t log_size = ext2fs_le32_to_cpu(super.s_log_block_size);
  if (log_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE) return damaged("block size");
  const uint64_t block_bytes = uint64_t{EXT2_MIN_BLOCK_SIZE} << log_size;
  uint64_t blocks = ext2fs_le32_to_cpu(super.s_blocks_count);
  if (ext2fs_le32_to_cpu(super.s_feature_incompat) & EXT4_FEATURE_INCOMPAT_64BIT) {
    blocks |= uint64_t{ext2fs_le32_to_cpu(super.s_blocks_count_hi)} << 32;
  }
  if (blocks == 0 || blocks > device_bytes / block_bytes) return damaged("more blocks than the device holds");
  const uint64_t inode_bytes =
      ext2fs_le32_to_cpu(super.s_rev_level) == EXT2_GOOD_OLD_REV ? EXT2_GOOD_OLD_INODE_SIZE
                                                                 : ext2fs_le16_to_cpu(super.s_inode_size);
  if (inode_bytes < EXT2_GOOD_OLD_INODE_SIZE || inode_bytes > block_bytes) return damaged("inode size");
  if (ext2fs_le32_to_cpu(super.s_inodes_count) > device_bytes / inode_bytes) {
    return damaged("more inodes than the device holds");
  }
  if (ext2fs_le32_to_cpu(super.s_blocks_per_group) == 0 || ext2fs_le32_to_cpu(super.s_inodes_per_group) == 0) {
    return damaged("group size");
  }
  return {};
}

}  // namespace

Result<Ext4Read> read_ext4(const Ext4Source& source, std::atomic<uint64_t>& entries_counter) {
  load_error_texts();
  uint64_t device_bytes = 0;
  if (Status checked = check_superblock(source, device_bytes); !checked) return std::move(checked).take_error();
  Result<DeviceOpening> opening = opening_of(source);
  if (!opening) return std::move(opening).take_error();
  ext2_filsys fs = nullptr;
  const int flags = EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP | EXT2_FLAG_IGNORE_CSUM_ERRORS;
  if (errcode_t err = ext2fs_open2(opening->name.c_str(), nullptr, flags, 0, 0, opening->manager, &fs)) {
    return make_error(
        fmt::format("cannot open {} as an ext2/3/4 file system ({})", source.device, reason_of(err)));
  }
  struct Closer {
    ext2_filsys fs;
    ~Closer() { ext2fs_close_free(&fs); }
  } closer{fs};

  // What the file system itself takes of the device bounds the work.
  device_bytes = std::min<uint64_t>(device_bytes, ext2fs_blocks_count(fs->super) * fs->blocksize);

  Ext4Pass pass(fs, source, device_bytes, entries_counter);
  if (Status scanned = pass.scan_inodes(); !scanned) return std::move(scanned).take_error();
  // Checksums are verified where the volume has them, as the kernel verifies
  // them (the scan verified those of the inodes in use): from here on a
  // refused inode or folder block is an error.
  if (ext2fs_has_feature_metadata_csum(fs->super)) fs->flags &= ~EXT2_FLAG_IGNORE_CSUM_ERRORS;
  return pass.read_folders();
}

}  // namespace vorlisk
