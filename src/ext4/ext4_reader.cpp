// The read keeps one small record per inode in use, sorted by inode number as
// the scan meets them (found by binary search), and one node per folder listed,
// for the paths of links and of folders left to the caller. The folders wait in
// a heap ordered by inode number, so that their blocks, which ext4 places near
// their inodes, are read in about the order they lie on the device.
#include "ext4/ext4_reader.h"

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#include "text/text.h"

namespace vorlisk {
namespace {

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

// (seconds, nanoseconds) as ms truncated toward zero, as the system lister
// converts a stat time.
int64_t to_ms(int64_t sec, uint32_t nsec) {
  const int64_t ticks_100ns = sec * 10'000'000 + static_cast<int64_t>(nsec / 100);
  return ticks_100ns / 10'000;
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
  return to_ms(sec, nsec);
}

class Ext4Pass {
 public:
  Ext4Pass(ext2_filsys fs, const Ext4Source& source, uint64_t device_bytes, std::atomic<uint64_t>& counter)
      : fs_(fs), source_(source), counter_(counter) {
    max_records_ = device_bytes / MIN_RECORD_BYTES;
    max_entries_ = std::min<uint64_t>(MAX_INDEX_RECORDS, device_bytes / MIN_NAMED_RECORD_BYTES);
  }

  Status scan_inodes();
  Result<Ext4Read> read_folders();

 private:
  InodeFacts* facts_of(uint64_t ino) {
    if (ino == 0 || ino > fs_->super->s_inodes_count) return nullptr;
    auto it = std::lower_bound(inodes_.begin(), inodes_.end(), ino,
                               [](const InodeFacts& f, uint64_t n) { return f.ino < n; });
    return it != inodes_.end() && it->ino == ino ? &*it : nullptr;
  }
  // The inode of a path inside the file system, as its bytes; 0 when it names nothing.
  ext2_ino_t lookup(const std::string& path) const;
  std::string path_of(uint32_t node, std::string_view last = {}) const;
  uint32_t add_node(uint32_t parent, std::string_view name);
  void list_folder(const QueuedFolder& folder);
  int take_record(struct ext2_dir_entry* dirent, int entry);

  ext2_filsys fs_;
  const Ext4Source& source_;
  std::atomic<uint64_t>& counter_;
  uint64_t max_records_ = 0;
  uint64_t max_entries_ = 0;
  uint64_t records_seen_ = 0;
  bool over_limit_ = false;

  std::vector<InodeFacts> inodes_;
  std::vector<FolderNode> nodes_;
  std::string node_names_;
  std::priority_queue<QueuedFolder, std::vector<QueuedFolder>, std::greater<>> queue_;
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
  std::vector<unsigned char> buffer(std::max(inode_size, sizeof(ext2_inode_large)));
  auto* inode = reinterpret_cast<ext2_inode_large*>(buffer.data());
  Status status;
  uint64_t last = 0;
  for (;;) {
    ext2_ino_t ino = 0;
    errcode_t err = ext2fs_get_next_inode_full(scan, &ino, reinterpret_cast<ext2_inode*>(inode),
                                               static_cast<int>(inode_size));
    if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) continue;
    if (err) {
      status = make_error(fmt::format("{}: cannot read the inode table ({})", source_.device, reason_of(err)));
      break;
    }
    if (ino == 0) break;
    // The scan counts upwards and never past the inode count.
    if (ino <= last || ino > inodes_count) break;
    last = ino;
    if (inode->i_links_count == 0 || inode->i_mode == 0) continue;
    InodeFacts f;
    f.ino = ino;
    f.mode = inode->i_mode;
    f.links = inode->i_links_count;
    f.flags = inode->i_flags;
    f.size = EXT2_I_SIZE(inode);
    f.alloc_size = ext2fs_get_stat_i_blocks(fs_, reinterpret_cast<ext2_inode*>(inode)) * 512;
    f.mtime_ms = mtime_ms_of(*inode, inode_size);
    inodes_.push_back(f);
  }
  ext2fs_close_inode_scan(scan);
  return status;
}

ext2_ino_t Ext4Pass::lookup(const std::string& path) const {
  const std::string bytes = to_system_bytes(path);
  if (bytes.find_first_not_of('/') == std::string::npos) return EXT2_ROOT_INO;
  ext2_ino_t ino = 0;
  if (ext2fs_namei(fs_, EXT2_ROOT_INO, EXT2_ROOT_INO, bytes.c_str(), &ino) != 0) return 0;
  return ino;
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

int Ext4Pass::take_record(struct ext2_dir_entry* dirent, int entry) {
  if (++records_seen_ > max_records_) {
    over_limit_ = true;
    return DIRENT_ABORT;
  }
  if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE || dirent->inode == 0) return 0;
  const int length = ext2fs_dirent_name_len(dirent);
  if (length <= 0) return 0;
  const std::string_view bytes(dirent->name, static_cast<size_t>(length));
  if (bytes == "." || bytes == "..") return 0;
  // No listing can hold such a name: a damaged record.
  if (bytes.find('/') != std::string_view::npos || bytes.find('\0') != std::string_view::npos) return 0;
  InodeFacts* f = facts_of(dirent->inode);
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
  if (LINUX_S_ISLNK(f->mode) && source_.link_is_folder) {
    std::string text;
    append_from_system_bytes(text, bytes);
    is_dir = source_.link_is_folder(path_of(current_.node, text));
  }
  fields.is_dir = is_dir ? 1 : 0;
  if (!is_dir) fields.size = f->size;
  // A folder's own blocks count as du counts them (a link shown as a folder
  // holds the link's own); a folder read without contents is a mount point,
  // whose blocks shown are another file system's.
  fields.alloc_size = folder && f->no_contents ? 0 : f->alloc_size;
  if (folder && f->no_contents && !f->listed && source_.empty_folder_mtime) {
    std::string text;
    append_from_system_bytes(text, bytes);
    if (std::optional<int64_t> shown = source_.empty_folder_mtime(path_of(current_.node, text))) {
      fields.mtime_ms = *shown;
    }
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
      queue_.push(QueuedFolder{f->ino, node, fields.frn, (f->flags & EXT4_INLINE_DATA_FL) != 0});
    }
  }
  return 0;
}

void Ext4Pass::list_folder(const QueuedFolder& folder) {
  current_ = folder;
  listed_here_ = 0;
  auto callback = [](ext2_ino_t, int entry, struct ext2_dir_entry* dirent, int, int, char*, void* self) {
    return static_cast<Ext4Pass*>(self)->take_record(dirent, entry);
  };
  // A read failure part-way keeps what was read, as a listing does.
  // (Asked of a folder without inline data, libext2fs reads it as damaged.)
  const int flags = DIRENT_FLAG_INCLUDE_EMPTY | (folder.inline_data ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0);
  (void)ext2fs_dir_iterate2(fs_, folder.ino, flags, nullptr, callback, this);
  if (listed_here_ > 0) counter_.fetch_add(listed_here_, std::memory_order_relaxed);
}

Result<Ext4Read> Ext4Pass::read_folders() {
  const ext2_ino_t top = lookup(source_.below);
  InodeFacts* top_facts = top ? facts_of(top) : nullptr;
  if (!top_facts || !LINUX_S_ISDIR(top_facts->mode)) {
    return make_error(fmt::format("{} is not a folder of {}", source_.below, source_.device));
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
  nodes_.push_back(FolderNode{});
  if (top_facts->flags & EXT4_ENCRYPT_FL) {
    out_.unread_folders.push_back(Ext4Folder{ROOT_FRN, ""});
  } else {
    queue_.push(QueuedFolder{top, 0, ROOT_FRN, (top_facts->flags & EXT4_INLINE_DATA_FL) != 0});
  }
  while (!queue_.empty() && !over_limit_) {
    const QueuedFolder folder = queue_.top();
    queue_.pop();
    list_folder(folder);
  }
  if (over_limit_) {
    return make_error(fmt::format("{}: the volume's counts are damaged (more folder entries than the device holds)",
                                  source_.device));
  }
  return std::move(out_);
}

// The superblock's counts against the device, before libext2fs sizes anything
// by them: the blocks and the inode tables must lie on the device.
Status check_superblock(const std::string& device, uint64_t& device_bytes) {
  blk64_t kib = 0;
  if (errcode_t err = ext2fs_get_device_size2(device.c_str(), 1024, &kib)) {
    return make_error(fmt::format("cannot open {} as an ext2/3/4 file system ({})", device, reason_of(err)));
  }
  device_bytes = kib * 1024;
  io_channel io = nullptr;
  if (errcode_t err = unix_io_manager->open(device.c_str(), 0, &io)) {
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
  if (Status checked = check_superblock(source.device, device_bytes); !checked) return std::move(checked).take_error();
  ext2_filsys fs = nullptr;
  const int flags = EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP | EXT2_FLAG_IGNORE_CSUM_ERRORS;
  if (errcode_t err = ext2fs_open2(source.device.c_str(), nullptr, flags, 0, 0, unix_io_manager, &fs)) {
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
  return pass.read_folders();
}

}  // namespace vorlisk
