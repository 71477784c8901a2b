// A folder location on btrfs, held open, and the items of its subvolume's tree
// as the kernel's tree search gives them (BTRFS_IOC_TREE_SEARCH_V2, which needs
// CAP_SYS_ADMIN): the privileged half of the BTRFS read. The folder is opened
// once without following a link at its end and checked (a btrfs folder, the
// identity asked for); every search and every question about an entry below
// goes through that descriptor, names opened one at a time without following
// links. Nothing here looks inside an item (only at the kernel's header of
// each, for its length and type): the items go as bytes to the reader's
// confined process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/file_identity.h"

namespace vorlisk {

// Each item of a search answer: this header, then `length` bytes of its data,
// all little-endian (the kernel's struct btrfs_ioctl_search_header).
inline constexpr size_t BTRFS_ITEM_HEADER_BYTES = 32;

class BtrfsTree {
 public:
  virtual ~BtrfsTree() = default;

  // The folder as opened, and the file system's sector size (on-disk sizes
  // are counted in whole sectors, as the system counts them for stat).
  virtual FileIdentity folder() const = 0;
  virtual uint32_t sector_bytes() const = 0;
  // Mount points strictly below the folder, in text form relative to it ("a/mnt").
  virtual const std::vector<std::string>& mounts_below() const = 0;

  // Writes out what the file system still holds in memory (syncfs), so that
  // the tree holds every entry and size the system shows.
  virtual Status sync() const = 0;
  // The highest object number of the subvolume's files (0 when it has none
  // above the top folder's).
  virtual Result<uint64_t> highest_object() const = 0;
  // A search of the tree for one thread at a time (it holds its buffer,
  // which the kernel touches whole at each call: one for many calls).
  class Search {
   public:
    virtual ~Search() = default;
    // Every item of the subvolume's tree whose object number lies in
    // [first, last] and whose type is one of `types`, in key order, each a
    // header and its data. Errors: the system's text.
    virtual Result<std::string> items(uint64_t first, uint64_t last, const std::vector<uint32_t>& types) = 0;
    // As items, of the leaves written in generation `since` or later only
    // (whole leaves: older items in them come too).
    virtual Result<std::string> items_since(uint64_t first, uint64_t last, const std::vector<uint32_t>& types,
                                            uint64_t since) {
      (void)first, (void)last, (void)types, (void)since;
      return make_error("a search by generation is not offered here");
    }
  };
  virtual std::unique_ptr<Search> search() const = 0;

  // The file system's newest generation (its transaction number): every
  // change made after it is asked is written in a later one.
  virtual Result<uint64_t> generation() const { return make_error("generations are not offered here"); }
  // Where folder `inode` of the subvolume lies now, relative to the
  // subvolume's top folder ("a/b", text form; "" for the top); nothing when
  // it is gone.
  virtual Result<std::optional<std::string>> folder_path_of(uint64_t inode) const {
    (void)inode;
    return make_error("folder paths are not offered here");
  }

  // What the system shows of the entry at `path` below the folder (names in
  // text form, "a/b"), reached name by name without following links:
  // whether it is a link that resolves to a folder (followed as the system
  // follows it), and the last write of a folder (a mount point or a
  // subvolume shows its own top folder's) in ms.
  virtual bool link_names_folder(const std::string& path) const = 0;
  virtual std::optional<int64_t> folder_mtime_ms(const std::string& path) const = 0;
};

// Opens the folder `path` (text form, absolute) for a read of its subvolume:
// nothing when it is not a folder on btrfs (or a link at its end); an error
// text when `expected` is given and the folder is another.
std::optional<Result<std::unique_ptr<BtrfsTree>>> open_btrfs_tree(const std::string& path,
                                                                  const std::optional<FileIdentity>& expected);

}  // namespace vorlisk
