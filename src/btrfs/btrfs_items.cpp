/*
 * Turns the items of a btrfs tree search into a numbered list of folder entries, or into the inode
 * numbers that changed since a generation. The first job gathers inode facts and index entries
 * into two sorted tables, then walks breadth first from the top folder, joining each entry to its
 * inode by binary search. Entries that the items alone cannot complete go to a side list for the
 * caller. The change searches share one item walker and hand back sorted numbers without repeats.
 * Lengths are checked before the fixed offsets are read, and the first damaged item ends the parse
 * with an error.
 */
#include "btrfs/btrfs_items.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/little_endian.h"
#include "common/unix_time.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The on-disk layout (linux/btrfs_tree.h), little-endian.
constexpr uint32_t INODE_ITEM = 1;
constexpr uint32_t DIR_INDEX = 96;
constexpr uint8_t ROOT_ITEM = 132;
constexpr size_t HEADER_BYTES = 32;  // transid, objectid, offset (u64), type, length (u32)
constexpr size_t INODE_ITEM_BYTES = 160;
constexpr size_t INODE_SIZE_AT = 16, INODE_NBYTES_AT = 24, INODE_NLINK_AT = 40, INODE_MODE_AT = 52,
                 INODE_MTIME_AT = 136;
constexpr size_t DIR_ITEM_BYTES = 30;  // location key (u64, u8, u64), transid, data_len, name_len, type
constexpr size_t DIR_DATA_LEN_AT = 25, DIR_NAME_LEN_AT = 27;
constexpr size_t MAX_NAME_BYTES = 255;
// The folder a snapshot shows where its source held a subvolume: it has no
// inode item, the system makes one up.
constexpr uint64_t EMPTY_SUBVOLUME_FOLDER = 2;

constexpr uint32_t TYPE_MASK = 0170000, FOLDER = 0040000, LINK = 0120000;

// These three readers check no bounds: the caller must have made sure that the whole number lies
// inside `bytes`.
uint64_t u64_at(std::string_view bytes, size_t at) { return load_le_u64(bytes.data() + at); }
uint32_t u32_at(std::string_view bytes, size_t at) { return load_le_u32(bytes.data() + at); }
uint16_t u16_at(std::string_view bytes, size_t at) { return load_le_u16(bytes.data() + at); }

struct InodeFacts {
  uint64_t number = 0;
  uint64_t size = 0;
  uint64_t nbytes = 0;
  uint32_t nlink = 0;
  uint32_t mode = 0;
  int64_t mtime_ms = 0;
};

struct IndexEntry {
  uint64_t folder = 0;
  uint64_t index = 0;
  uint64_t target = 0;
  uint8_t target_type = 0;
  // A view into the caller's items, not a copy, so those bytes must outlive the table.
  std::string_view name;
};

Error damaged(const std::string& why) { return make_error("the tree's items are damaged (" + why + ")"); }

}  // namespace

// Works in two passes, as an entry may refer to an inode whose item comes later in the bytes: the
// first fills the tables, the second walks the folders from the top. Items that no entry leads to
// from there are left out of the result.
Result<BtrfsRead> parse_btrfs_items(std::string_view items, const BtrfsSource& source) {
  // on_disk divides by the sector size, so zero has to be refused before anything else.
  if (source.sector_bytes == 0) return damaged("a sector of 0 bytes");
  std::vector<InodeFacts> inodes;
  std::vector<IndexEntry> index;
  for (size_t at = 0; at < items.size();) {
    // `at` never passes the end, so the subtraction cannot wrap; adding to `at` and comparing
    // could. The same form guards `length` below.
    if (items.size() - at < HEADER_BYTES) return damaged("a cut item header at byte " + std::to_string(at));
    const uint64_t objectid = u64_at(items, at + 8);
    const uint64_t offset = u64_at(items, at + 16);
    const uint32_t type = u32_at(items, at + 24);
    const uint32_t length = u32_at(items, at + 28);
    at += HEADER_BYTES;
    if (length > items.size() - at) return damaged("an item longer than the answer at byte " + std::to_string(at));
    const std::string_view data = items.substr(at, length);
    at += length;
    if (type == INODE_ITEM) {
      // This one check covers the fixed offsets below: the farthest read is the 4 bytes at 136 +
      // 8, which end at 148 of 160.
      if (data.size() < INODE_ITEM_BYTES) return damaged("a short inode item of " + std::to_string(objectid));
      InodeFacts f;
      f.number = objectid;
      f.size = u64_at(data, INODE_SIZE_AT);
      f.nbytes = u64_at(data, INODE_NBYTES_AT);
      f.nlink = u32_at(data, INODE_NLINK_AT);
      f.mode = u32_at(data, INODE_MODE_AT);
      f.mtime_ms = unix_time_ms(static_cast<int64_t>(u64_at(data, INODE_MTIME_AT)), u32_at(data, INODE_MTIME_AT + 8));
      inodes.push_back(f);
    } else if (type == DIR_INDEX) {
      if (data.size() < DIR_ITEM_BYTES) return damaged("a short folder entry in " + std::to_string(objectid));
      const size_t data_len = u16_at(data, DIR_DATA_LEN_AT);
      const size_t name_len = u16_at(data, DIR_NAME_LEN_AT);
      // Both lengths are 16 bits wide, so the sum is at most 30 + 65535 + 65535 and cannot
      // overflow.
      if (DIR_ITEM_BYTES + name_len + data_len > data.size()) {
        return damaged("a folder entry longer than its item in " + std::to_string(objectid));
      }
      IndexEntry e;
      e.folder = objectid;
      e.index = offset;
      e.target = u64_at(data, 0);
      e.target_type = static_cast<uint8_t>(data[8]);
      // The name follows the fixed part directly, with the item's extra data after it.
      e.name = data.substr(DIR_ITEM_BYTES, name_len);
      index.push_back(e);
    }
  }
  const auto by_number = [](const InodeFacts& a, const InodeFacts& b) { return a.number < b.number; };
  // The lookups below need this order. Items that come in key order cost one linear check and no
  // sort.
  if (!std::is_sorted(inodes.begin(), inodes.end(), by_number)) std::sort(inodes.begin(), inodes.end(), by_number);
  const auto by_place = [](const IndexEntry& a, const IndexEntry& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.index < b.index;
  };
  // A stable sort, so that entries with the same folder and index keep the order of the items and
  // the numbering can be repeated.
  if (!std::is_sorted(index.begin(), index.end(), by_place)) std::stable_sort(index.begin(), index.end(), by_place);
  // The pointer stays valid because `inodes` no longer changes from here on; null means the items
  // hold no such inode.
  const auto facts_of = [&](uint64_t number) -> const InodeFacts* {
    auto it = std::lower_bound(inodes.begin(), inodes.end(), number,
                               [](const InodeFacts& f, uint64_t n) { return f.number < n; });
    return it != inodes.end() && it->number == number ? &*it : nullptr;
  };
  // Rounds up to whole sectors: 5000 bytes at 4096 give (5000 + 4095) / 4096 = 2 sectors, so 8192,
  // and 0 stays 0. A count so near the 64-bit limit that the sum could wrap gives nullopt.
  const auto on_disk = [&](uint64_t nbytes) -> std::optional<uint64_t> {
    const uint64_t sector = source.sector_bytes;
    if (nbytes > std::numeric_limits<uint64_t>::max() - sector) return std::nullopt;
    return (nbytes + sector - 1) / sector * sector;
  };

  const InodeFacts* top = facts_of(source.top_inode);
  if (!top || (top->mode & TYPE_MASK) != FOLDER) return make_error("the location's folder is not in the tree");
  const std::unordered_set<std::string> empty_folders(source.empty_folders.begin(), source.empty_folders.end());

  struct Pending {
    uint64_t inode;
    Frn frn;
    std::string path;
  };
  BtrfsRead read;
  // The location's own folder has no entry; its blocks count in its total, as du counts them.
  const std::optional<uint64_t> top_alloc = on_disk(top->nbytes);
  if (!top_alloc) return damaged("the byte count of inode " + std::to_string(top->number));
  read.entries.root_alloc_size = *top_alloc;
  // First in, first out: a folder gets its number before it is queued, so a parent's number is
  // lower than those of its entries.
  std::deque<Pending> queue{{source.top_inode, ROOT_FRN, ""}};
  // Holds the top from the start, so an entry that leads back to it fails like any other repeat
  // and a cycle cannot keep the walk running.
  std::unordered_set<uint64_t> listed{source.top_inode};
  Frn next = 100;
  while (!queue.empty()) {
    // Moved out before pop_front destroys the element, as the whole loop below still uses it.
    const Pending folder = std::move(queue.front());
    queue.pop_front();
    // Finds the folder's first entry; the loop then runs to the next folder's. A folder without
    // entries runs it zero times.
    auto it = std::lower_bound(index.begin(), index.end(), folder.inode,
                               [](const IndexEntry& e, uint64_t n) { return e.folder < n; });
    for (; it != index.end() && it->folder == folder.inode; ++it) {
      const std::string_view raw = it->name;
      if (raw.empty() || raw.size() > MAX_NAME_BYTES || raw.find('/') != std::string_view::npos ||
          raw.find('\0') != std::string_view::npos) {
        return damaged("a name that no folder can hold in " + std::to_string(folder.inode));
      }
      // Skipped before a number is taken, so the numbering has no gaps.
      if (raw == "." || raw == "..") continue;
      ScanListEntry fields;
      fields.frn = next++;
      fields.parent_frn = folder.frn;
      // Built on demand, as most uses of an entry need no path. Below folder "a" the name "b"
      // gives "a/b"; below the top, whose path is empty, just "b".
      const auto path_of = [&] {
        std::string path = folder.path;
        if (!path.empty()) path.push_back('/');
        append_from_system_bytes(path, raw);
        return path;
      };
      std::optional<BtrfsSettle> settle;
      bool enter = false;
      // Decided before the inode lookup, which would find no item for these and fail the read.
      if (it->target_type == ROOT_ITEM || (it->target_type == INODE_ITEM && it->target == EMPTY_SUBVOLUME_FOLDER)) {
        // A subvolume below, or the folder a snapshot shows in its place.
        fields.is_dir = 1;
        settle = BtrfsSettle::folder_time;
      } else if (it->target_type != INODE_ITEM) {
        return damaged("an entry of an unknown kind in " + std::to_string(folder.inode));
      } else {
        const InodeFacts* f = facts_of(it->target);
        if (!f) return make_error("the tree changed while it was read (no inode " + std::to_string(it->target) + ")");
        const std::optional<uint64_t> alloc = on_disk(f->nbytes);
        if (!alloc) return damaged("the byte count of inode " + std::to_string(f->number));
        fields.mtime_ms = f->mtime_ms;
        const uint32_t kind = f->mode & TYPE_MASK;
        if (kind == FOLDER) {
          fields.is_dir = 1;
          // The emptiness test comes first to spare building a path for each folder when there are
          // no mount points.
          if (!empty_folders.empty() && empty_folders.contains(path_of())) {
            settle = BtrfsSettle::folder_time;  // a mount point: another file system's
          } else {
            // Marks the folder when it is queued, not when it is read, so a second entry fails
            // even while the first still waits.
            if (!listed.insert(f->number).second) {
              return damaged("folder " + std::to_string(f->number) + " listed twice");
            }
            fields.alloc_size = *alloc;
            enter = true;
          }
        } else {
          fields.size = f->size;
          fields.alloc_size = *alloc;
          if (kind == LINK) {
            fields.is_link = 1;
            settle = BtrfsSettle::link;
          }
          // Folders never get here, so their link counts play no part.
          if (f->nlink > 1) read.shared_inodes.emplace_back(fields.frn, f->number);
        }
      }
      (void)read.entries.add_with(fields, [&](std::string& names) { append_from_system_bytes(names, raw); });
      if (settle) read.settle.push_back(BtrfsEntryToSettle{fields.frn, path_of(), *settle});
      if (enter) queue.push_back(Pending{it->target, fields.frn, path_of()});
    }
  }
  return read;
}

}  // namespace vorlisk

namespace vorlisk {
namespace {

constexpr size_t INODE_TRANSID_AT = 8;
// After the location key: 8 + 1 + 8 bytes.
constexpr size_t DIR_TRANSID_AT = 17;

// Walks the items of a search answer, each header checked against the bytes.
template <typename Visit>
Status each_item(std::string_view items, Visit&& visit) {
  for (size_t at = 0; at < items.size();) {
    if (items.size() - at < HEADER_BYTES) return damaged("a cut item header at byte " + std::to_string(at));
    const uint64_t transid = u64_at(items, at);
    const uint64_t objectid = u64_at(items, at + 8);
    const uint64_t offset = u64_at(items, at + 16);
    const uint32_t type = u32_at(items, at + 24);
    const uint32_t length = u32_at(items, at + 28);
    at += HEADER_BYTES;
    if (length > items.size() - at) return damaged("an item longer than the answer at byte " + std::to_string(at));
    // `data` ends with the item, but its size is unchecked against the type: the visitor does
    // that. An error from it stops the walk and is passed on.
    if (Status seen = visit(transid, objectid, offset, type, items.substr(at, length)); !seen) return seen;
    at += length;
  }
  return {};
}

// Sorts first because std::unique drops only neighbours that are equal: 7, 5, 7 becomes 5, 7.
std::vector<uint64_t> sorted_once(std::vector<uint64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

}  // namespace

// References are collected during the walk and matched afterwards, since whether an inode is a
// newer file is known for sure only once all items are seen.
Result<BtrfsChanges> parse_btrfs_changes(std::string_view items, uint64_t since) {
  std::vector<uint64_t> folders, files;
  std::unordered_set<uint64_t> placed;  // newer files whose folder the answer names
  std::vector<std::pair<uint64_t, uint64_t>> refs;  // (inode, folder)
  Status parsed = each_item(items, [&](uint64_t, uint64_t objectid, uint64_t offset, uint32_t type,
                                       std::string_view data) -> Status {
    if (type == BTRFS_INODE_ITEM) {
      if (data.size() < INODE_ITEM_BYTES) return damaged("a short inode item of " + std::to_string(objectid));
      // Compares the generation stored in the inode, not the one in the search header. One equal
      // to `since` counts as newer.
      if (u64_at(data, INODE_TRANSID_AT) < since) return {};
      if ((u32_at(data, INODE_MODE_AT) & TYPE_MASK) == FOLDER) folders.push_back(objectid);
      else files.push_back(objectid);
    } else if (type == BTRFS_DIR_INDEX) {
      if (data.size() < DIR_ITEM_BYTES) return damaged("a short index item in folder " + std::to_string(objectid));
      if (u64_at(data, DIR_TRANSID_AT) >= since) folders.push_back(objectid);
    } else if (type == BTRFS_INODE_REF) {
      // A reference's key holds the inode as its object and the folder as its offset.
      refs.emplace_back(objectid, offset);
    }
    return {};
  });
  if (!parsed) return std::move(parsed).take_error();
  // Sorted before the loop below, whose binary search relies on it.
  files = sorted_once(std::move(files));
  for (const auto& [inode, folder] : refs) {
    // With file 300 newer, the reference (300, 256) adds folder 256 and marks 300 as placed. A
    // file with names in several folders adds each folder referred to; references of older inodes
    // or of folders add nothing.
    if (std::binary_search(files.begin(), files.end(), inode)) {
      folders.push_back(folder);
      placed.insert(inode);
    }
  }
  BtrfsChanges out;
  out.folders = sorted_once(std::move(folders));
  for (uint64_t file : files) {
    if (!placed.contains(file)) out.files_unplaced.push_back(file);
  }
  return out;
}

Result<std::vector<uint64_t>> parse_btrfs_ref_folders(std::string_view items) {
  std::vector<uint64_t> folders;
  Status parsed = each_item(items, [&](uint64_t, uint64_t, uint64_t offset, uint32_t type, std::string_view) -> Status {
    // Takes the folder from the key alone, whichever inode it belongs to; other item types are
    // passed over.
    if (type == BTRFS_INODE_REF) folders.push_back(offset);
    return {};
  });
  if (!parsed) return std::move(parsed).take_error();
  return sorted_once(std::move(folders));
}

}  // namespace vorlisk
