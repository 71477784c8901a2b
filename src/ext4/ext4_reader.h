// The ext2/3/4 reader: one folder of an ext2, ext3 or ext4 file system read from
// its device (or an image file) with libext2fs, in the shape a folder walk
// delivers (index/scan_list.h), instead of listing and stat()ing every entry
// through the kernel. First the whole inode table in one sequential pass (type,
// sizes, block count, last write, link count and flags of every inode in use),
// then the folders below the location, each listed once, in ascending inode
// order, their blocks read ahead in large sorted reads.
//
// What the entries carry is what the walk gives of the mounted tree: names as
// the file system's bytes in their text form (text/text.h), the logical size of
// a file, its on-disk size as its block count times 512 (huge files counted in
// file system blocks, as stat reports them; the bytes of inline data rounded up
// to 512 beside them, as the kernel adds them), the last write in ms, one entry
// per name of a hard-linked file, folders with sizes 0. A symbolic link is an
// entry of its own size that is never entered; it is a folder when its target,
// read from the volume (the inode of a short link, the block of a long one),
// resolves to a folder within the volume, as the mounted tree would resolve it
// (absolute targets through `mount_point`); a target that leaves the volume
// keeps it a link. The system is never asked.
//
// Names come from the folders: the records `.` and `..` are left out by name,
// wherever they stand, and an entry whose inode the table scan did not give
// (a group that calls its tail unused, a block listed as bad) is read by its
// number, as the kernel does.
//
// A folder the reader cannot read right, an encrypted one, keeps its entry and
// is handed back in `unread_folders` for the caller to walk. A folder listed in
// `empty_folders` (a mount point, whose contents are another file system's)
// keeps its entry and nothing of what lies below it.
//
// Every count from the volume is checked: inode numbers against the inode
// count, the inode count against what the device can hold, every folder listed
// at most once (a loop of folders ends), the entries and the directory records
// looked at bounded by the device's size. A damaged volume gives an error text
// or the entries read up to the damage in a folder that libext2fs refuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/scan_list.h"
#include "index/volume_index.h"

namespace vorlisk {

struct Ext4Source {
  // A block device or an image file, opened read-only; with `open_device`,
  // only its name in texts.
  std::string device;
  // When set, a fresh read-only descriptor of the device for each open (the
  // library closes what it is given), and `device_bytes` its size: the reader
  // then opens nothing by name.
  std::function<int()> open_device;
  uint64_t device_bytes = 0;
  std::string below = "/";          // the location inside the file system ("/" its top folder)
  std::vector<std::string> empty_folders;  // paths below the location ("a/mnt") read without contents
  // When not 0, the number the location's folder must have: the read refuses
  // another folder found at `below` (one swapped in since it was checked).
  uint64_t top_inode = 0;
  // The last write the system shows of an empty folder (a mount point shows
  // the mounted file system's top folder), by its path; one not given keeps
  // the volume's.
  std::map<std::string, int64_t> empty_folder_mtimes;
  // Where the file system is mounted (text form), and its folder mounted
  // there, for the links whose targets are absolute paths; with no mount
  // point every absolute target lies outside the volume.
  std::string mount_point;
  std::string mount_root = "/";
  // The folders' blocks read sorted by their place on the device, in large
  // reads by several threads (see ext4_reader.cpp); false lists every folder
  // through the library, block by block, as the folders the sorted read
  // cannot take are listed. Both give the same read.
  bool sorted_read = true;
};

// A folder the reader left to the caller: its entry number and path below the
// location ("a/b"), in text form.
struct Ext4Folder {
  Frn frn = 0;
  std::string path;
};

struct Ext4Read {
  ScanList entries;                    // numbered from 100 on; the location is ROOT_FRN
  std::vector<Ext4Folder> unread_folders;
  // (entry, inode number) of every entry that is not a folder and whose inode
  // has more than one link, so that a build counts the file once.
  std::vector<std::pair<Frn, uint64_t>> shared_inodes;
};

// Reads the location. Adds each folder's entries to `entries_counter`. Errors:
// "cannot open {device} as an ext2/3/4 file system ({reason})", "{below} is not
// a folder of {device}" (also for a symbolic link on the way, never followed),
// "{below} of {device} is not the folder asked for" (not `top_inode`), "{device}: {what} ({reason})" for a failed inode table
// read, "{device}: the volume's counts are damaged ({which})".
Result<Ext4Read> read_ext4(const Ext4Source& source, std::atomic<uint64_t>& entries_counter);

}  // namespace vorlisk
