// One pass of the index under the lock gathers the folders' children and the
// first free entry number; the listing and the walks of new subfolders run
// without it; the changes are one batch based on the generation seen.
#include "monitor/folder_refresh.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/worker_pool.h"
#include "platform/dir_listing.h"
#include "platform/file_access.h"
#include "platform/process_control.h"
#include "text/text.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

// How often the whole is done again when the index moved on meanwhile.
constexpr int MAX_ATTEMPTS = 4;
// Threads that list folders (or stat their files) at once: one per logical
// processor, at least as many as a walk has and at most 16. The status calls
// of a restored location's files are what keeps it from being current, and
// they scale with the processors where its folders are in memory.
size_t list_threads() {
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), WALK_WORKERS, 16);
  return count;
}

// An entry of the index below a folder being refreshed; its name lies in the
// snapshot's own copy of the index's names. Written whole by the snapshot,
// into storage that is not cleared first.
struct IndexedChild {
  uint32_t name_offset;
  uint32_t name_length;
  Frn frn;
  bool is_dir;
  bool extra_link;
  uint64_t size;
  uint64_t alloc_size;
  int64_t mtime_ms;
};

struct FolderShot {
  Frn frn = ROOT_FRN;
  std::string path;
  bool unreadable = false;
  int64_t mtime_ms = 0;
  bool to_list = true;  // else its files are stat()ed by name
  // Its children in Snapshot::children.
  uint32_t first_child = 0;
  uint32_t child_count = 0;
};

struct Snapshot {
  std::string root;
  uint64_t generation = 0;
  uint64_t root_alloc_size = 0;  // the location's own folder's blocks, as the index holds them
  Frn next_frn = FIRST_WALK_FRN;
  // The children of the folders and their names, folder after folder: the
  // index keeps its records in name order, so a folder's children lie all
  // over it, and the threads that work on one folder read one stretch here.
  // Not cleared before they are filled: the threads that fill them touch
  // their pages first.
  std::unique_ptr<char[]> names;
  std::unique_ptr<IndexedChild[]> children;
  std::vector<FolderShot> folders;

  std::string_view name(const IndexedChild& c) const { return std::string_view(names.get() + c.name_offset, c.name_length); }
  std::span<const IndexedChild> children_of(const FolderShot& f) const {
    return std::span<const IndexedChild>(children.get() + f.first_child, f.child_count);
  }
};

// Under the volumes lock: two passes over the records, with the parent's
// record index (a table lookup) where the index keeps it. The first finds each
// child's folder and counts, the second copies the children and their names
// to their folder's stretch. The folders of `folders` come in their order, the
// ones from `listed_count` on marked as not to be listed.
Snapshot take_snapshot(const VolumeIndex& index, std::span<const Frn> folders, size_t listed_count) {
  Snapshot shot;
  shot.root = index.root;
  shot.generation = index.generation;
  shot.root_alloc_size = index.root_alloc_size;
  std::unordered_map<Frn, size_t> wanted;
  wanted.reserve(folders.size());
  const uint32_t count = index.record_count();
  const bool by_record = index.parent_index.size() == count;
  // By record index of a wanted folder: its place in shot.folders, or none.
  std::vector<uint32_t> slot_of_record(by_record ? count : 0, NO_RECORD);
  uint32_t root_slot = NO_RECORD;
  for (size_t k = 0; k < folders.size(); ++k) {
    const Frn f = folders[k];
    if (wanted.contains(f)) continue;
    FolderShot folder;
    folder.frn = f;
    folder.to_list = k < listed_count;
    if (f != ROOT_FRN) {
      const uint32_t* at = index.by_frn.find(f);
      const IndexRecord* r = at ? &index.records[*at] : nullptr;
      if (!r || r->deleted || !r->is_dir) continue;
      folder.unreadable = r->unreadable != 0;
      folder.mtime_ms = r->mtime_ms;
      if (by_record) slot_of_record[*at] = static_cast<uint32_t>(shot.folders.size());
    } else {
      root_slot = static_cast<uint32_t>(shot.folders.size());
    }
    folder.path = f == ROOT_FRN ? walk_root_path(index.root) : record_path(index, f);
    wanted.emplace(f, shot.folders.size());
    shot.folders.push_back(std::move(folder));
  }
  // The records in a few contiguous parts, each counted and then copied on a
  // thread of the program's pool; every part keeps its own counts per folder,
  // which then say where its children go, so the order is a single pass's.
  const size_t slots = shot.folders.size();
  const size_t parts = count < (1u << 16) ? 1 : std::clamp<size_t>(count / std::max<size_t>(slots, 1), 1, 8);
  const auto part_begin = [&](size_t p) { return static_cast<uint32_t>(uint64_t{count} * p / parts); };
  std::vector<uint32_t> slot_at(count, NO_RECORD);
  std::vector<std::vector<uint32_t>> child_at(parts, std::vector<uint32_t>(slots, 0));  // counts, then places
  std::vector<std::vector<size_t>> name_at(parts, std::vector<size_t>(slots, 0));
  std::vector<Frn> highest(parts, FIRST_WALK_FRN - 1);
  WorkerPool::shared().run(static_cast<unsigned>(parts), [&](unsigned p) {
    for (uint32_t i = part_begin(p); i < part_begin(p + 1); ++i) {
      const IndexRecord& r = index.records[i];
      highest[p] = std::max(highest[p], r.frn);
      if (r.deleted) continue;
      uint32_t slot;
      if (by_record) {
        const uint32_t parent = index.parent_index[i];
        slot = parent == NO_RECORD ? (r.parent_frn == ROOT_FRN ? root_slot : NO_RECORD) : slot_of_record[parent];
        if (slot == NO_RECORD) continue;
      } else {
        auto it = wanted.find(r.parent_frn);
        if (it == wanted.end()) continue;
        slot = static_cast<uint32_t>(it->second);
      }
      if (!index.frns_owned) {
        const uint32_t* newest = index.by_frn.find(r.frn);
        if (!newest || *newest != i) continue;
      }
      slot_at[i] = slot;
      ++child_at[p][slot];
      name_at[p][slot] += index.name(i).size();
    }
  });
  shot.next_frn = *std::max_element(highest.begin(), highest.end()) + 1;
  uint32_t children = 0;
  size_t name_bytes = 0;
  for (size_t k = 0; k < slots; ++k) {
    shot.folders[k].first_child = children;
    for (size_t p = 0; p < parts; ++p) {
      const uint32_t n = child_at[p][k];
      const size_t bytes = name_at[p][k];
      child_at[p][k] = children;
      name_at[p][k] = name_bytes;
      children += n;
      name_bytes += bytes;
    }
    shot.folders[k].child_count = children - shot.folders[k].first_child;
  }
  shot.children = std::make_unique_for_overwrite<IndexedChild[]>(children);
  shot.names = std::make_unique_for_overwrite<char[]>(name_bytes);
  WorkerPool::shared().run(static_cast<unsigned>(parts), [&](unsigned p) {
    std::vector<uint32_t>& child_place = child_at[p];
    std::vector<size_t>& name_place = name_at[p];
    for (uint32_t i = part_begin(p); i < part_begin(p + 1); ++i) {
      const uint32_t slot = slot_at[i];
      if (slot == NO_RECORD) continue;
      const IndexRecord& r = index.records[i];
      const std::string_view name = index.name(i);
      const size_t at = name_place[slot];
      std::copy(name.begin(), name.end(), shot.names.get() + at);
      shot.children[child_place[slot]++] =
          IndexedChild{static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), r.frn,
                       r.is_dir != 0, r.extra_link != 0, r.size, r.alloc_size, r.mtime_ms};
      name_place[slot] = at + name.size();
    }
  });
  return shot;
}

struct ListedEntry {
  std::string name;  // text form, as the index holds names
  ScanListEntry fields;
  bool enters = false;
};

// One folder as the disk holds it now.
struct FolderListing {
  bool skipped = false;  // a mount point: a folder of its own with no contents
  uint32_t error = 0;
  std::optional<FolderTimes> times;
  std::optional<uint64_t> root_blocks;  // the location's own folder's, read as a walk reads them
  std::vector<ListedEntry> entries;
};

// Lists the folders on a few threads and hands each listing, on the thread
// that made it, to `look(k, listing)` (k: its place in `folders`).
void list_folders(std::span<const FolderShot> folders, const Platform& platform, const std::atomic<bool>& stop,
                  FolderThreads how, const std::function<void(size_t, FolderListing&)>& look) {
  on_folder_threads(folders.size(), platform, stop, [&](size_t k) {
    thread_local FolderListing listing;
    DirLister& lister = platform.files().folders();
    const FolderShot& f = folders[k];
    listing.skipped = false;
    listing.error = 0;
    listing.entries.clear();
    listing.root_blocks.reset();
    if (f.frn == ROOT_FRN) {
      if (const PathQuery q = lister.query_path(f.path); q.error == 0 && q.is_dir) listing.root_blocks = q.alloc_size;
    }
    listing.times = f.frn == ROOT_FRN ? std::nullopt : lister.folder_times(f.path);
    if (listing.times && listing.times->mount_point) {
      listing.skipped = true;
    } else {
      listing.error = lister.list(f.path, /*follow_link=*/f.frn == ROOT_FRN, [&](const DirEntryView& e) {
        ListedEntry entry;
        append_from_system_bytes(entry.name, e.name);
        entry.fields = walk_entry_fields(e);
        entry.enters = walk_enters(e);
        listing.entries.push_back(std::move(entry));
      });
    }
    look(k, listing);
  }, how);
}

// A file whose size or time a status call found changed, as the snapshot saw
// it, and its folder.
struct SeenFile {
  Frn folder = ROOT_FRN;
  const IndexedChild* was = nullptr;
};

class ChangeMaker {
 public:
  ChangeMaker(const Snapshot& shot, const Platform& platform, RefreshMemory& memory)
      : shot_(shot), platform_(platform), memory_(memory), next_frn_(shot.next_frn) {}

  // The changes, deletions of whole subtrees last: a folder listed while its
  // parent's listing no longer found it may have changes of its own, which the
  // deletion then takes away with it.
  std::vector<JournalChange> take() {
    std::stable_partition(changes_.begin(), changes_.end(), [](const JournalChange& c) {
      const JournalDelete* d = std::get_if<JournalDelete>(&c);
      return !d || !d->with_subtree;
    });
    return std::move(changes_);
  }
  uint64_t listed() const { return listed_; }
  // Of each change that files() made, in order: the file as the snapshot saw it.
  std::vector<SeenFile> take_seen() { return std::move(seen_); }

  // The files of folders whose names are the index's, each stat()ed by name:
  // changes of sizes and times only. Answers the folders where that does not
  // hold, to be listed.
  std::vector<Frn> files(std::span<const FolderShot> folders, const std::atomic<bool>& stop) {
    std::vector<Compared> compared(folders.size());
    std::vector<uint8_t> relist(folders.size(), 0);
    on_folder_threads(folders.size(), platform_, stop, [&](size_t k) {
      if (!stat_files(folders[k], compared[k])) {
        relist[k] = 1;
        compared[k] = Compared{};
      }
    });
    std::vector<Frn> listed_again;
    for (size_t k = 0; k < folders.size(); ++k) {
      if (relist[k]) {
        listed_again.push_back(folders[k].frn);
        continue;
      }
      listed_ += compared[k].listed ? 1 : 0;
      take_in(compared[k]);
    }
    return listed_again;
  }

  void folders(std::span<const FolderShot> folders, const std::atomic<bool>& stop,
               FolderThreads how = FolderThreads::background) {
    // Each folder is compared with the index on the thread that listed it;
    // what stays of its listing is only its new names. Names kept first, in
    // every folder, so that the file numbers they count are known before a
    // new name of one of them is met.
    std::vector<Compared> compared(folders.size());
    list_folders(folders, platform_, stop, how, [&](size_t k, FolderListing& listing) {
      compare(folders[k], listing, compared[k]);
    });
    for (Compared& c : compared) {
      listed_ += c.listed ? 1 : 0;
      take_in(c);
    }
    for (size_t k = 0; k < folders.size(); ++k) {
      for (const ListedEntry& e : compared[k].fresh) added(folders[k], e);
    }
  }

 private:
  // What the comparison of one folder's listing with the index found.
  struct Compared {
    bool listed = false;
    std::vector<JournalChange> changes;
    std::vector<ListedEntry> fresh;       // names the index does not hold there
    std::vector<uint64_t> counted_inodes;  // files of several names whose bytes it counts here
    std::vector<SeenFile> seen;            // by the status calls: per change, the file it changes
  };

  void take_in(Compared& c) {
    changes_.insert(changes_.end(), std::make_move_iterator(c.changes.begin()), std::make_move_iterator(c.changes.end()));
    seen_.insert(seen_.end(), c.seen.begin(), c.seen.end());
    memory_.counted_inodes.insert(c.counted_inodes.begin(), c.counted_inodes.end());
  }

  // Runs on a worker thread: stats the files that the index holds in folder
  // `f` by their names and compares them; false when the folder must be
  // listed instead (a name gone, an entry of another kind, a folder that
  // could not be read as it was, a lister that cannot stat names).
  bool stat_files(const FolderShot& f, Compared& out) const {
    if (f.unreadable) return false;
    thread_local std::vector<std::string_view> names;
    thread_local std::vector<const IndexedChild*> files;
    names.clear();
    files.clear();
    for (const IndexedChild& c : shot_.children_of(f)) {
      if (c.is_dir) continue;  // its own times were read with the folders'
      names.push_back(shot_.name(c));
      files.push_back(&c);
    }
    out.listed = true;
    if (files.empty()) return true;
    size_t expected = 0;
    bool same_kinds = true;
    const std::optional<uint32_t> error =
        platform_.files().folders().stat_names(FolderPlace{f.path}, names, [&](size_t i, const DirEntryView& e) {
          if (i != expected++ || e.is_dir) {
            same_kinds = false;
            return;
          }
          if (same_entry(*files[i], walk_entry_fields(e), out)) out.seen.push_back(SeenFile{f.frn, files[i]});
        });
    return error && *error == 0 && same_kinds && expected == files.size();
  }

  // Runs on a listing thread: reads only the snapshot and the listing.
  void compare(const FolderShot& f, FolderListing& listing, Compared& out) const {
    if (listing.skipped) return;
    out.listed = true;
    if (listing.error == SYS_ERROR_ACCESS_DENIED) {
      if (f.frn != ROOT_FRN && !f.unreadable) {
        out.changes.push_back(JournalModified{.frn = f.frn, .relisted_folder = true, .unreadable = true});
      }
      return;
    }
    if (listing.error != 0) return;  // gone: the listing of its parent takes it out
    if (f.frn == ROOT_FRN && listing.root_blocks && *listing.root_blocks != shot_.root_alloc_size) {
      out.changes.push_back(JournalModified{.frn = ROOT_FRN, .alloc_size = *listing.root_blocks, .relisted_folder = true});
    }
    if (f.frn != ROOT_FRN) {
      const int64_t mtime = listing.times ? listing.times->mtime_ms : f.mtime_ms;
      if (mtime != f.mtime_ms || f.unreadable) {
        out.changes.push_back(JournalModified{.frn = f.frn,
                                              .mtime_ms = static_cast<uint64_t>(std::max<int64_t>(mtime, 0)),
                                              .relisted_folder = true});
      }
    }
    std::unordered_map<std::string_view, const IndexedChild*> held;
    held.reserve(f.child_count);
    for (const IndexedChild& c : shot_.children_of(f)) held.emplace(shot_.name(c), &c);
    for (ListedEntry& e : listing.entries) {
      auto it = held.find(e.name);
      const IndexedChild* old = it == held.end() ? nullptr : it->second;
      if (old) held.erase(it);
      if (old && old->is_dir == (e.fields.is_dir != 0)) {
        same_entry(*old, e.fields, out);
        continue;
      }
      if (old) out.changes.push_back(JournalDelete{old->frn, old->is_dir});
      out.fresh.push_back(std::move(e));
    }
    for (const IndexedChild& c : shot_.children_of(f)) {
      if (held.contains(shot_.name(c))) out.changes.push_back(JournalDelete{c.frn, c.is_dir});
    }
  }

  // Whether the entry `n` found where the index holds `old` changes it (the
  // change then added to `out`).
  static bool same_entry(const IndexedChild& old, const ScanListEntry& n, Compared& out) {
    if (old.is_dir) {
      const bool new_time = n.mtime_ms != old.mtime_ms && n.mtime_ms > 0;
      if (!new_time && n.alloc_size == old.alloc_size) return false;
      out.changes.push_back(JournalModified{.frn = old.frn,
                                            .mtime_ms = new_time ? static_cast<uint64_t>(n.mtime_ms) : 0,
                                            .alloc_size = n.alloc_size,
                                            .relisted_folder = true});
      return true;
    }
    if (n.inode != 0 && !old.extra_link) out.counted_inodes.push_back(n.inode);
    if (n.size == old.size && n.alloc_size == old.alloc_size && (n.mtime_ms == old.mtime_ms || n.mtime_ms <= 0)) {
      return false;
    }
    out.changes.push_back(JournalModified{.frn = old.frn,
                                          .size = n.size,
                                          .mtime_ms = static_cast<uint64_t>(std::max<int64_t>(n.mtime_ms, 0)),
                                          .alloc_size = n.alloc_size});
    return true;
  }

  // Whether a new name of a file of several names is a further one.
  bool further_name(uint64_t inode) { return inode != 0 && !memory_.counted_inodes.insert(inode).second; }

  JournalUpsert upsert(Frn frn, Frn parent, std::string name, const ScanListEntry& n, bool unreadable) {
    JournalUpsert u;
    u.frn = frn;
    u.parent = parent;
    u.name = std::move(name);
    u.is_dir = n.is_dir != 0;
    u.size = n.is_dir ? 0 : n.size;
    u.mtime_ms = static_cast<uint64_t>(std::max<int64_t>(n.mtime_ms, 0));
    u.alloc_size = n.alloc_size;
    u.extra_link = !n.is_dir && further_name(n.inode);
    u.unreadable = unreadable;
    return u;
  }

  void added(const FolderShot& f, const ListedEntry& e) {
    const Frn frn = next_frn_++;
    if (!e.enters) {
      changes_.push_back(upsert(frn, f.frn, e.name, e.fields, false));
      return;
    }
    const PathStyle style = PathStyle::of_root(shot_.root);
    SubtreeWalk walk = walk_subtree(shot_.root, style.joined(f.path, e.name), platform_);
    ++listed_;
    changes_.push_back(upsert(frn, f.frn, e.name, e.fields, walk.unreadable));
    splice_walk(frn, std::move(walk.found));
  }

  // The entries of a walk below the new folder `top`, parents first, with
  // numbers of this index.
  void splice_walk(Frn top, ScanList&& found) {
    struct Item {
      const ScanListEntry* entry;
      std::string_view name;
    };
    std::unordered_map<Frn, std::vector<Item>> by_parent;
    Frn highest = FIRST_WALK_FRN;
    for (const ScanSegment& segment : found.segments()) {
      for (const ScanListEntry& e : segment.entries) {
        by_parent[e.parent_frn].push_back(Item{&e, segment.name(e)});
        highest = std::max(highest, e.frn);
      }
    }
    const Frn base = next_frn_;
    next_frn_ += highest - FIRST_WALK_FRN + 1;
    const auto number = [&](Frn walked) { return walked == ROOT_FRN ? top : base + (walked - FIRST_WALK_FRN); };
    std::vector<Frn> pending{ROOT_FRN};
    while (!pending.empty()) {
      const Frn parent = pending.back();
      pending.pop_back();
      auto it = by_parent.find(parent);
      if (it == by_parent.end()) continue;
      for (const Item& item : it->second) {
        const ScanListEntry& e = *item.entry;
        if (e.frn < FIRST_WALK_FRN) continue;
        changes_.push_back(upsert(number(e.frn), number(parent), std::string(item.name), e, e.unreadable != 0));
        if (e.is_dir) pending.push_back(e.frn);
      }
    }
  }

  const Snapshot& shot_;
  const Platform& platform_;
  RefreshMemory& memory_;
  Frn next_frn_;
  std::vector<JournalChange> changes_;
  std::vector<SeenFile> seen_;
  uint64_t listed_ = 0;
};

// Keeps of `batch` (changes of files(), `seen` beside them) the changes of the
// files that `index` still holds as the snapshot saw them, in the same folder
// under the same name, and bases it on the index's generation: a file that
// another change touched since the snapshot is left as that change made it.
void keep_untouched(const VolumeIndex& index, const Snapshot& shot, MonitorBatch& batch, std::vector<SeenFile>& seen) {
  size_t kept = 0;
  for (size_t k = 0; k < batch.changes.size(); ++k) {
    const IndexedChild& was = *seen[k].was;
    const uint32_t* at = index.by_frn.find(was.frn);
    const IndexRecord* r = at ? &index.records[*at] : nullptr;
    if (!r || r->deleted || r->is_dir || r->parent_frn != seen[k].folder || r->size != was.size ||
        r->alloc_size != was.alloc_size || r->mtime_ms != was.mtime_ms || index.name(*at) != shot.name(was)) {
      continue;
    }
    if (kept != k) {
      batch.changes[kept] = std::move(batch.changes[k]);
      seen[kept] = seen[k];
    }
    ++kept;
  }
  batch.changes.resize(kept);
  seen.resize(kept);
  batch.based_on = index.generation;
}

}  // namespace

void on_folder_threads(size_t count, const Platform& platform, const std::atomic<bool>& stop,
                       const std::function<void(size_t)>& each, FolderThreads how) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k = next.fetch_add(1); k < count && !stop.load(std::memory_order_relaxed); k = next.fetch_add(1)) {
      each(k);
    }
  };
  const bool background = how == FolderThreads::background;
  const size_t threads_wanted = std::min<size_t>(list_threads(), (count + 15) / 16);
  std::vector<std::thread> threads;
  for (size_t t = background ? 0 : 1; t < threads_wanted; ++t) {
    try {
      threads.emplace_back([&] {
        if (background) platform.processes().enter_background_mode();  // as the walk's workers
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  if (!background || threads.empty()) work();
  for (std::thread& t : threads) t.join();
}

FolderRefreshResult refresh_folders(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                    std::span<const Frn> folders, const MonitorEnvironment& env,
                                    RefreshMemory& memory) {
  FolderRefreshResult result;
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    Snapshot shot;
    if (!volume.with_index([&](VolumeIndex& index) { shot = take_snapshot(index, folders, folders.size()); })) {
      result.gone = true;
      return result;
    }
    ChangeMaker maker(shot, platform, memory);
    maker.folders(shot.folders, *job.stop);
    if (job.stop->load(std::memory_order_acquire)) {
      result.gone = true;
      return result;
    }
    result.listed += maker.listed();
    MonitorBatch batch{maker.take(), 0, shot.generation};
    const uint64_t before = state.changes;
    if (!apply_monitor_batch(volume, job, batch, state, env)) {
      result.gone = true;
      return result;
    }
    if (!state.stale) {
      result.applied = state.changes - before;
      return result;
    }
  }
  return result;
}

FolderRefreshResult refresh_files(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                  std::span<const Frn> folders, const MonitorEnvironment& env,
                                  RefreshMemory& memory) {
  return refresh_then_stat_files(volume, job, state, {}, folders, env, memory, {});
}

// One snapshot serves both parts. The listed folders' batch is based on it;
// when the index moved on meanwhile, they are done again as refresh_folders
// does. The status calls are made once: the files' batch is applied to the
// index as it is then (the listed folders' batch moved it on), with the
// changes of the files that nothing else touched since the snapshot.
FolderRefreshResult refresh_then_stat_files(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                            std::span<const Frn> changed, std::span<const Frn> unchanged,
                                            const MonitorEnvironment& env, RefreshMemory& memory,
                                            const std::function<void(const FolderRefreshResult&)>& names_current) {
  FolderRefreshResult result;
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  std::vector<Frn> folders(changed.begin(), changed.end());
  folders.insert(folders.end(), unchanged.begin(), unchanged.end());
  Snapshot shot;
  if (!volume.with_index([&](VolumeIndex& index) { shot = take_snapshot(index, folders, changed.size()); })) {
    result.gone = true;
    return result;
  }
  const size_t listed_count = static_cast<size_t>(std::count_if(
      shot.folders.begin(), shot.folders.end(), [](const FolderShot& f) { return f.to_list; }));
  const std::span<const FolderShot> to_list = std::span<const FolderShot>(shot.folders).first(listed_count);
  const std::span<const FolderShot> to_stat = std::span<const FolderShot>(shot.folders).subspan(listed_count);
  const auto stopped = [&] { return job.stop->load(std::memory_order_acquire); };
  if (!to_list.empty()) {
    ChangeMaker maker(shot, platform, memory);
    maker.folders(to_list, *job.stop, FolderThreads::at_callers_priority);
    if (stopped()) {
      result.gone = true;
      return result;
    }
    result.listed = maker.listed();
    MonitorBatch batch{maker.take(), 0, shot.generation};
    const uint64_t before = state.changes;
    if (!apply_monitor_batch(volume, job, batch, state, env)) {
      result.gone = true;
      return result;
    }
    result.applied = state.changes - before;
    if (state.stale) {
      const FolderRefreshResult again = refresh_folders(volume, job, state, changed, env, memory);
      result.listed += again.listed;
      result.applied = again.applied;
      if (again.gone) {
        result.gone = true;
        return result;
      }
    }
  }
  if (names_current) names_current(result);

  ChangeMaker maker(shot, platform, memory);
  const std::vector<Frn> relist = maker.files(to_stat, *job.stop);
  if (stopped()) {
    result.gone = true;
    return result;
  }
  result.listed += maker.listed();
  MonitorBatch batch{maker.take(), 0, shot.generation};
  std::vector<SeenFile> seen = maker.take_seen();
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    const uint64_t before = state.changes;
    if (!apply_monitor_batch(volume, job, batch, state, env)) {
      result.gone = true;
      return result;
    }
    if (!state.stale) {
      result.applied += state.changes - before;
      break;
    }
    if (!volume.with_index([&](VolumeIndex& index) { keep_untouched(index, shot, batch, seen); })) {
      result.gone = true;
      return result;
    }
  }
  if (!relist.empty()) {
    const FolderRefreshResult listed = refresh_folders(volume, job, state, relist, env, memory);
    result.listed += listed.listed;
    result.applied += listed.applied;
    result.gone = listed.gone;
  }
  return result;
}

}  // namespace vorlisk
