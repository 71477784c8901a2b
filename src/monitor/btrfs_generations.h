// Where a folder location on btrfs changed, told by the subvolume's
// generations: each turn asks the file system's newest transaction number
// (one call, all an idle file system costs), and only when it moved writes out
// what is held in memory and searches the subvolume's tree for the leaves written
// since the last turn. The items found (parsed by the checked parser,
// btrfs/btrfs_items.h) name the folders whose entries may differ; the caller
// lists those again (walk/feed_tracker.h), which finds new, changed and gone
// entries alike. Runs as root (the search needs CAP_SYS_ADMIN).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/btrfs_tree.h"
#include "platform/platform.h"

namespace vorlisk {

class BtrfsGenerations {
 public:
  // Nothing when `root` (a POSIX path) is not a folder on btrfs or the
  // process is not root; an error when the file system does not tell its
  // generation. The generation is taken now: what changes after is found.
  static std::optional<Result<std::unique_ptr<BtrfsGenerations>>> open(const Platform& platform,
                                                                       std::string_view root);

  // The folders that changed since the last turn, as paths below the
  // location ("a/b", text form; "" the location), shallower first; empty
  // when nothing changed. Errors: the system's text, the parser's.
  Result<std::vector<std::string>> changed_folders();

  uint64_t generation() const { return last_; }

 private:
  BtrfsGenerations(std::unique_ptr<BtrfsTree> tree, std::string top, uint64_t generation);
  // The location-relative path of folder `inode`, nothing when it is gone or
  // lies outside the location.
  Result<std::optional<std::string>> inside_path(uint64_t inode) const;

  std::unique_ptr<BtrfsTree> tree_;
  std::unique_ptr<BtrfsTree::Search> search_;
  std::string top_;  // the location's folder below the subvolume's top ("" when it is the top)
  uint64_t last_ = 0;  // every change up to this generation is known
};

}  // namespace vorlisk
