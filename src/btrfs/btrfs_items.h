// The btrfs item parser: the items of one subvolume's tree, as the kernel's
// tree search hands them over (platform/btrfs_tree.h: a header of 32 bytes,
// then the item's data, one after the other), turned into the entries of one
// folder below it in the shape a folder walk delivers (index/scan_list.h). It
// runs in the reader's confined process, as the items are the volume's bytes.
//
// What it takes: the inode items (type, size, the bytes the file holds on
// disk, link count, last write) and the folders' index items (one per name,
// so every name of a hard-linked file is an entry of its own). The on-disk
// size is the inode's byte count rounded up to whole sectors, as the system
// counts it for stat (compressed and shared extents, inline data and holes
// already weighed in); a folder's is its own, as the walk counts it; sizes of
// folders are 0. Names are the file system's bytes in their text form.
//
// What the walk takes from the system is left to the caller in `settle`: a
// symbolic link (whether it is a folder the system decides when it follows
// it), a folder in `empty_folders` (a mount point) and a subvolume below (a
// file system of its own to the system, with its own device number): the
// last two keep their entry and nothing of what lies below them.
//
// Every length and offset is checked against the bytes given, every name
// against what a file system allows, every folder listed at most once; an
// entry whose inode item is missing (the tree changed between two searches)
// fails the read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/scan_list.h"
#include "index/volume_index.h"

namespace vorlisk {

struct BtrfsSource {
  uint64_t top_inode = 0;    // the location's folder
  uint32_t sector_bytes = 4096;
  std::vector<std::string> empty_folders;  // paths below the location ("a/mnt"), text form
};

// A link: whether it is a folder; a folder without contents: its last write.
enum class BtrfsSettle : uint8_t { link = 0, folder_time = 1 };

// An entry for the caller to ask the system about: its number, its path below
// the location ("a/b", text form) and why.
struct BtrfsEntryToSettle {
  Frn frn = 0;
  std::string path;
  BtrfsSettle kind = BtrfsSettle::link;
};

struct BtrfsRead {
  ScanList entries;  // numbered from 100 on; the location is ROOT_FRN
  std::vector<BtrfsEntryToSettle> settle;
  // (entry, inode number) of every entry that is not a folder and whose inode
  // has more than one link, so that a build counts the file once.
  std::vector<std::pair<Frn, uint64_t>> shared_inodes;
};

// Errors: "the tree's items are damaged ({why})", "the location's folder is
// not in the tree", "the tree changed while it was read ({what})".
Result<BtrfsRead> parse_btrfs_items(std::string_view items, const BtrfsSource& source);

}  // namespace vorlisk

namespace vorlisk {

// The item types a search for changes asks for: inode items, the names of an
// inode (its reference to each folder that holds it) and the folders' index
// items.
inline constexpr uint32_t BTRFS_INODE_ITEM = 1, BTRFS_INODE_REF = 12, BTRFS_DIR_INDEX = 96;

// What a search for the items newer than a generation says changed: the
// folders whose entries may differ from what was known (a folder whose own
// inode item or index items are newer, the folders that hold a newer file),
// and the newer files whose folder the answer did not name (their reference
// lay in a leaf that did not change).
struct BtrfsChanges {
  std::vector<uint64_t> folders;           // inode numbers, each once, rising
  std::vector<uint64_t> files_unplaced;    // inode numbers, each once, rising
};

// `items` as the search gives them (whole changed leaves: items in them that
// are older than `since` are passed over). Errors: "the tree's items are
// damaged ({why})".
Result<BtrfsChanges> parse_btrfs_changes(std::string_view items, uint64_t since);

// The folders holding the inode of each reference item in `items` (a search
// for the references of some inodes). Errors as parse_btrfs_changes.
Result<std::vector<uint64_t>> parse_btrfs_ref_folders(std::string_view items);

}  // namespace vorlisk
