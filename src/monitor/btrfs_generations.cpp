#include "monitor/btrfs_generations.h"

#include <algorithm>

#include "btrfs/btrfs_items.h"
#include "common/path_style.h"
#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"

namespace vorlisk {
namespace {

constexpr uint64_t FIRST_OBJECT = 256;  // the subvolume's top folder
constexpr uint64_t LAST_OBJECT = UINT64_MAX - 256;
const std::vector<uint32_t> CHANGE_TYPES{BTRFS_INODE_ITEM, BTRFS_INODE_REF, BTRFS_DIR_INDEX};
const std::vector<uint32_t> REF_TYPES{BTRFS_INODE_REF};
// A burst that leaves more files without their folder in the answer than
// this has them placed by one search of all their references.
constexpr size_t MAX_SINGLE_REF_SEARCHES = 256;

size_t depth_of(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

BtrfsGenerations::BtrfsGenerations(std::unique_ptr<BtrfsTree> tree, std::string top, uint64_t generation)
    : tree_(std::move(tree)), search_(tree_->search()), top_(std::move(top)), last_(generation) {}

std::optional<Result<std::unique_ptr<BtrfsGenerations>>> BtrfsGenerations::open(const Platform& platform,
                                                                                 std::string_view root) {
  using Opened = Result<std::unique_ptr<BtrfsGenerations>>;
  if (!PathStyle::of_root(root).is_posix() || !platform.environment().is_elevated()) return std::nullopt;
  Result<std::string> canonical = platform.files().canonical_path(std::string(root));
  if (!canonical) return std::nullopt;
  std::optional<Result<std::unique_ptr<BtrfsTree>>> opened = platform.volumes().open_btrfs_tree(*canonical, std::nullopt);
  if (!opened) return std::nullopt;
  if (!*opened) return Opened(std::move(*opened).take_error());
  std::unique_ptr<BtrfsTree> tree = std::move(**opened);
  Result<uint64_t> generation = tree->generation();
  if (!generation) return Opened(std::move(generation).take_error());
  // What that transaction holds is in the tree from here on, known to the
  // index copy made after this.
  if (Status synced = tree->sync(); !synced) return Opened(std::move(synced).take_error());
  Result<std::optional<std::string>> top = tree->folder_path_of(tree->folder().inode);
  if (!top) return Opened(std::move(top).take_error());
  if (!*top) return Opened(make_error("the location's folder is not in its subvolume"));
  return Opened(std::unique_ptr<BtrfsGenerations>(new BtrfsGenerations(std::move(tree), std::move(**top), *generation)));
}

Result<std::optional<std::string>> BtrfsGenerations::inside_path(uint64_t inode) const {
  Result<std::optional<std::string>> path = tree_->folder_path_of(inode);
  if (!path || !*path || top_.empty()) return path;
  const std::string& in_subvolume = **path;
  if (in_subvolume == top_) return std::optional<std::string>(std::string());
  if (in_subvolume.size() > top_.size() && in_subvolume.compare(0, top_.size(), top_) == 0 &&
      in_subvolume[top_.size()] == '/') {
    return std::optional<std::string>(in_subvolume.substr(top_.size() + 1));
  }
  return std::optional<std::string>();
}

Result<std::vector<std::string>> BtrfsGenerations::changed_folders() {
  // The generation is the newest transaction's, still open or written out.
  // One equal to the last turn's was written out by that turn's sync, before
  // its search: nothing changed since.
  Result<uint64_t> now = tree_->generation();
  if (!now) return std::move(now).take_error();
  if (*now == last_) return std::vector<std::string>();
  // The sync writes out transaction `now` (and all before it) into the tree;
  // a change made after the generation was asked is of a later one, found
  // next turn.
  if (Status synced = tree_->sync(); !synced) return std::move(synced).take_error();
  const uint64_t since = last_ + 1;
  Result<std::string> items = search_->items_since(FIRST_OBJECT, LAST_OBJECT, CHANGE_TYPES, since);
  if (!items) return std::move(items).take_error();
  Result<BtrfsChanges> changes = parse_btrfs_changes(*items, since);
  if (!changes) return std::move(changes).take_error();
  std::vector<uint64_t> folders = std::move(changes->folders);
  const std::vector<uint64_t>& unplaced = changes->files_unplaced;
  const auto add_ref_folders = [&](uint64_t first, uint64_t last) -> Status {
    Result<std::string> refs = search_->items(first, last, REF_TYPES);
    if (!refs) return std::move(refs).take_error();
    Result<std::vector<uint64_t>> holders = parse_btrfs_ref_folders(*refs);
    if (!holders) return std::move(holders).take_error();
    folders.insert(folders.end(), holders->begin(), holders->end());
    return {};
  };
  if (unplaced.size() > MAX_SINGLE_REF_SEARCHES) {
    if (Status added = add_ref_folders(unplaced.front(), unplaced.back()); !added) return std::move(added).take_error();
  } else {
    for (uint64_t file : unplaced) {
      if (Status added = add_ref_folders(file, file); !added) return std::move(added).take_error();
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string> paths;
  for (uint64_t folder : folders) {
    Result<std::optional<std::string>> path = inside_path(folder);
    if (!path) return std::move(path).take_error();
    if (*path) paths.push_back(std::move(**path));
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const size_t da = depth_of(a), db = depth_of(b);
    return da != db ? da < db : a < b;
  });
  last_ = *now;
  return paths;
}

}  // namespace vorlisk
