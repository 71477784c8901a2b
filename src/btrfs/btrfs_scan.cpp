#include "btrfs/btrfs_scan.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "btrfs/btrfs_process.h"
#include "common/path_style.h"
#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"

namespace vorlisk {
namespace {

// The subvolume's root folder holds the lowest number of its files.
constexpr uint64_t FIRST_OBJECT = 256;
constexpr unsigned MAX_SEARCH_THREADS = 8;
// The range is cut into this many pieces a thread, taken in turn, so that
// threads that meet few items take more pieces; an empty piece costs one call.
constexpr unsigned PIECES_PER_THREAD = 32;
// Below this many numbers one search is as quick as several.
constexpr uint64_t NUMBERS_PER_PIECE = 512;
// What the parser reads: inode items and the folders' index items.
const std::vector<uint32_t> ITEM_TYPES{1, 96};

// The items of [FIRST_OBJECT, highest], the range cut into pieces that
// several threads search in turn, in key order.
Result<std::vector<std::string>> search_items(const BtrfsTree& tree, uint64_t highest) {
  if (highest < FIRST_OBJECT) return std::vector<std::string>();
  const uint64_t numbers = highest - FIRST_OBJECT + 1;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_SEARCH_THREADS);
  const uint64_t pieces = std::clamp<uint64_t>(numbers / NUMBERS_PER_PIECE, 1, uint64_t{threads} * PIECES_PER_THREAD);
  const uint64_t step = numbers / pieces;
  std::vector<std::optional<Result<std::string>>> parts(pieces);
  std::atomic<uint64_t> next{0};
  auto search = [&] {
    std::unique_ptr<BtrfsTree::Search> searching = tree.search();
    for (uint64_t i; (i = next.fetch_add(1)) < pieces;) {
      const uint64_t first = FIRST_OBJECT + step * i;
      const uint64_t last = i + 1 == pieces ? highest : first + step - 1;
      parts[i].emplace(searching->items(first, last, ITEM_TYPES));
    }
  };
  std::vector<std::thread> running;
  try {
    for (unsigned i = 1; i < threads && i < pieces; ++i) running.emplace_back(search);
  } catch (const std::system_error&) {
    // The threads started and this one search every piece.
  }
  search();
  for (std::thread& t : running) t.join();
  std::vector<std::string> all;
  all.reserve(parts.size());
  for (auto& part : parts) {
    if (!*part) return make_error(part->error());
    all.push_back(std::move(**part));
  }
  return all;
}

// The list with what the system decided set: links that are folders, the
// last writes of folders without contents.
ScanList settled(BtrfsRead& read, const BtrfsTree& tree) {
  struct Settled {
    bool link = false;
    bool folder = false;
    std::optional<int64_t> mtime_ms;
  };
  std::unordered_map<Frn, Settled> by_frn;
  for (const BtrfsEntryToSettle& entry : read.settle) {
    Settled& s = by_frn[entry.frn];
    if (entry.kind == BtrfsSettle::link) {
      s.link = true;
      s.folder = tree.link_names_folder(entry.path);
    } else {
      s.mtime_ms = tree.folder_mtime_ms(entry.path);
    }
  }
  std::erase_if(read.shared_inodes, [&](const auto& shared) {
    auto it = by_frn.find(shared.first);
    return it != by_frn.end() && it->second.folder;
  });
  ScanList out;
  out.root_alloc_size = read.entries.root_alloc_size;
  for (const ScanSegment& segment : read.entries.segments()) {
    for (ScanListEntry e : segment.entries) {
      if (auto it = by_frn.find(e.frn); it != by_frn.end()) {
        if (it->second.link) {
          e.is_link = 1;
          // A link to a folder is a folder of its own blocks, as the walk lists it.
          if (it->second.folder) {
            e.is_dir = 1;
            e.size = 0;
          }
        }
        if (it->second.mtime_ms) e.mtime_ms = *it->second.mtime_ms;
      }
      (void)out.add_with(e, [&](std::string& names) { names.append(segment.name(e)); });
    }
  }
  return out;
}

}  // namespace

std::optional<Result<ScanList>> read_btrfs_location(std::string_view root, ScanProgress& progress,
                                                    const Platform& platform,
                                                    const std::optional<FileIdentity>& checked) {
  if (!PathStyle::of_root(root).is_posix() || !platform.environment().is_elevated()) return std::nullopt;
  Result<std::string> canonical = platform.files().canonical_path(std::string(root));
  if (!canonical) return std::nullopt;
  std::optional<Result<std::unique_ptr<BtrfsTree>>> opened = platform.volumes().open_btrfs_tree(*canonical, checked);
  if (!opened) return std::nullopt;
  if (!*opened) return Result<ScanList>(std::move(*opened).take_error());
  const BtrfsTree& tree = ***opened;
  // New entries and sizes stay in memory until the file system writes them out.
  if (Status synced = tree.sync(); !synced) return Result<ScanList>(std::move(synced).take_error());
  Result<uint64_t> highest = tree.highest_object();
  if (!highest) return Result<ScanList>(std::move(highest).take_error());
  Result<std::vector<std::string>> items = search_items(tree, *highest);
  if (!items) return Result<ScanList>(std::move(items).take_error());

  BtrfsSource source;
  source.top_inode = tree.folder().inode;
  source.sector_bytes = tree.sector_bytes();
  source.empty_folders = tree.mounts_below();
  size_t item_bytes = 0;
  for (const std::string& part : *items) item_bytes += part.size();
  BtrfsReadLimits limits = btrfs_read_limits(item_bytes);
  limits.process.cancel = &progress.cancel;
  const uint64_t before = progress.entries.load(std::memory_order_relaxed);
  limits.process.on_progress = [&progress, before](uint64_t found) {
    progress.entries.store(before + found, std::memory_order_relaxed);
  };
  Result<BtrfsRead> read = parse_btrfs_items_in_helper(platform, std::string(root), *items, source, limits);
  items = std::vector<std::string>();
  if (!read) return Result<ScanList>(std::move(read).take_error());
  ScanList entries = settled(*read, tree);
  progress.entries.store(before + entries.size(), std::memory_order_relaxed);
  // The names of a hard-linked file share its inode, so the build counts it once.
  entries.set_inodes(read->shared_inodes);
  if (entries.empty()) return Result<ScanList>(make_error("the read found nothing"));
  return Result<ScanList>(std::move(entries));
}

}  // namespace vorlisk
