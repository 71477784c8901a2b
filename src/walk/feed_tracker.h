// The translation of a file-system feed's events (walk/feed_events.h) into
// the live changes of one folder location's index (index/journal_change.h).
//
// The tracker keeps a mirror of the location's live entries (parent, name,
// kind, size, time) with each folder's children by name, and the handle of
// every folder, made once from the index when the feed starts (one handle read
// per folder) and kept with every change it hands out, so an event's folder id
// is found without reopening a handle (a deleted folder's can no longer be
// opened). An event names a folder and an entry: the entry is read again
// (FeedFiles::stat_entry) and the change says what is there now, so a burst of
// events for one name settles on its last state. A folder renamed inside the
// location keeps its number, so its whole subtree moves with it; a folder that
// arrives from outside the location (or of which the tracker knew nothing) is
// walked and added with everything below it; one that leaves it is removed
// with its subtree. Each folder an event touched is read once per batch for its
// own time.
//
// A file of several names carries its file number in its changes; the first
// time such a file shows, the names of it that the location already holds are
// found (by their size and time, then their number) and announced, so that its
// bytes count once. A change of its size or time reaches its other names that
// are still that file when read again: a name whose events wait unread may
// hold another file by then, perhaps one with a number handed out again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/journal_change.h"
#include "index/scan_list.h"
#include "index/volume_index.h"
#include "walk/feed_events.h"
#include "platform/change_feed.h"
#include "platform/clock.h"
#include "platform/dir_listing.h"
#include "platform/platform.h"

namespace vorlisk {

// What the translation reads of the file system (paths and names in text form).
class FeedFiles {
 public:
  virtual ~FeedFiles() = default;
  virtual std::optional<std::string> handle_of(std::string_view path) = 0;
  // Where the folder of `handle` lies now (none: gone or unknown).
  virtual std::optional<std::string> folder_path(std::string_view handle) = 0;
  virtual std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) = 0;
  // Whether what `folder` holds may be read at all (a reader on behalf of an
  // account that may not list it answers false): an entry moved there that is
  // not found is then gone for the reader, not moved on again.
  virtual bool lists(std::string_view folder) {
    (void)folder;
    return true;
  }
  // The number of the file of `handle` (an event's own id of a file), while
  // the file exists; none when it is gone or cannot be told.
  virtual std::optional<uint64_t> file_number(std::string_view handle) {
    (void)handle;
    return std::nullopt;
  }
  // The names in folder `path` (text form); none when it cannot be listed
  // (or is not read: the check then mends nothing).
  virtual std::optional<std::vector<std::string>> names_in(std::string_view path) {
    (void)path;
    return std::nullopt;
  }
  // Everything below folder `path` as a folder walk finds it (numbers from
  // 100, the folder itself 5); empty when there is nothing or it cannot be read.
  virtual ScanList walk(std::string_view path) = 0;
};

class FeedTracker {
 public:
  // The mirror of `index` (a folder location; its root is the index's root).
  // Folder handles are read later, by read_handles, outside any lock.
  explicit FeedTracker(const VolumeIndex& index);
  // Reads the handle of the root and of every folder; answers how many
  // folders have none (removed meanwhile, or refused).
  size_t read_handles(FeedFiles& files);

  // The changes of one batch of events, in order.
  std::vector<JournalChange> translate(const std::vector<FeedEvent>& events, FeedFiles& files);

  size_t entries() const { return nodes_.size(); }

  // The safety net against a drift no event shows: up to `folders` folders of
  // the mirror, in turn, are listed again with every entry read, and whatever
  // differs from the disk is mended (changes into `out`). Answers how many
  // entries were repaired.
  size_t check(size_t folders, FeedFiles& files, std::vector<JournalChange>& out);
  // As check, of the folders at `paths` (below the root, by names, "" the
  // root), in the order given, each once: a feed that says which folders
  // changed but not how. For a path the mirror does not hold, its nearest
  // folder that it holds is listed. Answers how many entries were repaired.
  size_t check_folders_at(const std::vector<std::string>& paths, FeedFiles& files, std::vector<JournalChange>& out);

 private:
  struct Node {
    Frn parent = ROOT_FRN;
    std::string name;
    bool is_dir = false;
    uint64_t size = 0;
    int64_t mtime_ms = 0;
    uint64_t number = 0;  // a file's number, once read (0: not known)
  };
  // Symbolic links (known as such) take the kind of their target as it is
  // now: once a batch made, moved or removed a folder, each is read again.
  void reread_links(FeedFiles& files, std::vector<JournalChange>& out);
  // The own time of every folder of `touched_`, read once.
  void read_touched_times(FeedFiles& files, std::vector<JournalChange>& out);
  size_t check_folder(Frn folder, FeedFiles& files, std::vector<JournalChange>& out);
  // The location's own folder, which has no node: its own blocks, read at
  // `path`, against those the index holds; 1 when they changed.
  size_t read_root_blocks(const std::string& path, FeedFiles& files, std::vector<JournalChange>& out);
  // Whether the folder at `path` (seen there as `seen`) is still the mirror's
  // folder `known`: false when its handle names another one.
  bool still_the_folder(Frn known, const std::string& path, const DirEntryView& seen, FeedFiles& files) const;
  // The folder's own time against the disk's; 1 when it was mended.
  size_t check_folder_time(Frn folder, const std::string& path, FeedFiles& files, std::vector<JournalChange>& out);
  std::vector<Frn> to_check_;  // the folders still to check in this turn, the next last

  std::optional<Frn> folder_of(const std::string& handle) const;
  // As folder_of, else the folder found by where the handle lies now.
  // A folder whose events the mirror cannot place otherwise reads again
  // the folders it holds without a handle (changes into `out`).
  std::optional<Frn> recover_folder(const std::string& handle, FeedFiles& files, std::vector<JournalChange>& out);
  // The folder at `inside` (a path below the root, by names) in the mirror.
  std::optional<Frn> by_names(std::string_view inside) const;
  void reread_folders_without_handles(FeedFiles& files, std::vector<JournalChange>& out);
  std::optional<Frn> child(Frn parent, const std::string& name) const;
  std::string path_of(Frn frn) const;
  // Whether `frn` is `folder` or lies below it in the mirror.
  bool lies_within(Frn frn, Frn folder) const;
  // Where folder `frn` lies on the disk now: the events of one read describe
  // states the mirror has not reached yet (a folder renamed later in the
  // batch), so entries are read below the folder's current place.
  std::string where(Frn frn, FeedFiles& files) const;

  // Reads the entry `name` of folder `parent` again; answers whether it is there.
  bool on_place(Frn parent, const std::string& name, FeedFiles& files, std::vector<JournalChange>& out);
  void on_rename(const FeedEvent& event, FeedFiles& files, std::vector<JournalChange>& out);
  void add_new(Frn parent, const std::string& name, const DirEntryView& seen, FeedFiles& files,
               std::vector<JournalChange>& out);
  // Everything below folder `frn`, which lies at `path` on the disk now.
  void add_below(Frn frn, const std::string& path, FeedFiles& files, std::vector<JournalChange>& out);
  // Folder `frn` is the one of `handle`; `drop_copy`: a copy of it that the
  // mirror holds elsewhere goes.
  void take_handle(Frn frn, const std::string& handle, bool drop_copy, std::vector<JournalChange>& out);
  void move(Frn frn, Frn parent, const std::string& name, const std::optional<DirEntryView>& seen, FeedFiles& files,
            std::vector<JournalChange>& out);
  void remove_subtree(Frn frn, std::vector<JournalChange>& out);
  void refresh_file(Frn frn, const DirEntryView& seen, FeedFiles& files, std::vector<JournalChange>& out,
                    bool with_other_names = true);
  // The names of the file of `frn` that still are it take its size and time.
  void refresh_other_names(Frn frn, FeedFiles& files, std::vector<JournalChange>& out);
  // The names of the file that `event` (of a name not found) reports by its
  // own id take what it holds now, when it wrote to the file.
  // `inside`: the event's folder is one of the location's.
  void refresh_by_own_id(const FeedEvent& event, bool inside, FeedFiles& files, std::vector<JournalChange>& out);
  // The names of file `number` but `skip` that still are it take what it holds now.
  void refresh_names_of(uint64_t number, Frn skip, FeedFiles& files, std::vector<JournalChange>& out);
  // Puts name `frn` in the group of the file `seen` says it is (`before`: the
  // size and time it held); answers the file number its change carries.
  uint64_t regroup(Frn frn, const DirEntryView& seen, FeedFiles& files, std::vector<JournalChange>& out,
                   std::pair<uint64_t, int64_t> before);
  // `before`: the size and time the names held before this change, when it changed them.
  void find_other_names(Frn frn, const DirEntryView& seen, FeedFiles& files, std::vector<JournalChange>& out,
                        std::optional<std::pair<uint64_t, int64_t>> before = std::nullopt);
  // Reads the number of every file the mirror holds without one; the names
  // of file `number` among them join its group with what it holds now.
  void read_unknown_numbers(uint64_t number, FeedFiles& files, std::vector<JournalChange>& out);
  // Name `frn` (a file) is of file `number` as read now.
  void set_number(Frn frn, uint64_t number);
  void link(Frn frn, uint64_t inode);
  void unlink(Frn frn);
  // Names of files that were not where the mirror holds them when their file
  // changed or gained a name: read again at the end of each batch, once the
  // moves read with it have placed them.
  void reread_unplaced(FeedFiles& files, std::vector<JournalChange>& out);

  void put(Frn frn, Node node);
  void take(Frn frn);

  std::string root_;
  uint64_t root_alloc_ = 0;  // the location's own folder's blocks, as the index holds them
  std::unordered_map<Frn, Node> nodes_;
  std::unordered_map<Frn, std::unordered_map<std::string, Frn>> children_;
  std::unordered_map<std::string, Frn> folder_by_handle_;
  std::unordered_map<Frn, std::string> handle_by_folder_;
  std::unordered_set<Frn> without_handle_;  // folders whose handle could not be read
  std::unordered_map<uint64_t, std::vector<Frn>> names_of_file_;  // file number -> names known to share it
  std::unordered_map<Frn, uint64_t> file_of_name_;
  // file number -> every name read as that file, of one name or more: a name
  // that a file had for a moment (made, written through and removed before
  // its events are read) leads to the names it keeps.
  std::unordered_map<uint64_t, std::vector<Frn>> names_by_number_;
  std::unordered_set<Frn> touched_;
  std::unordered_set<Frn> links_;  // entries known to be symbolic links
  bool folders_changed_ = false;   // this batch made, moved or removed a folder
  static constexpr size_t MAX_UNPLACED = 10'000;
  std::unordered_set<Frn> unplaced_;
  static constexpr size_t MAX_OUTSIDE_FOLDERS = 100'000;
  std::unordered_set<std::string> outside_;  // folder handles found outside the location  // folders of this batch whose own time is read at its end
  Frn next_frn_ = 100;
};

// The change of an entry as a listing describes it.
JournalUpsert upsert_of(Frn frn, Frn parent, std::string name, const DirEntryView& seen);

// How often the check may take a turn, and the share of the time between
// turns that a turn may take, unless a caller says otherwise.
inline constexpr std::chrono::milliseconds FEED_CHECK_EVERY{1000};
inline constexpr double FEED_CHECK_SHARE = 0.0015;

// The turns of the check (FeedTracker::check) while a feed is idle: at most
// one every `every` (0: never), of as many folders as keep its time to
// `share` of the time between turns; the count doubles while a turn takes
// under half its share and halves when one takes more than it.
class FeedCheckTurns {
 public:
  FeedCheckTurns(std::chrono::milliseconds every, double share, Clock::SteadyTime now)
      : every_(every), share_(share), last_(now) {}
  // A turn when one is due by `clock`: answers how many entries it repaired,
  // its changes into `out`; none when no turn was due.
  std::optional<size_t> take(FeedTracker& tracker, FeedFiles& files, std::vector<JournalChange>& out,
                             const Clock& clock);

 private:
  std::chrono::milliseconds every_;
  double share_;
  Clock::SteadyTime last_;
  size_t folders_ = 16;
};

// The file-system reads of the translation, through `access` and the
// platform's folder walk.
class SystemFeedFiles final : public FeedFiles {
 public:
  SystemFeedFiles(const ChangeFeedAccess& access, const Platform& platform, std::string root)
      : access_(access), platform_(platform), root_(std::move(root)) {}
  std::optional<std::string> handle_of(std::string_view path) override { return access_.handle_of(path); }
  std::optional<std::string> folder_path(std::string_view handle) override {
    return access_.folder_path(root_, handle);
  }
  std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) override {
    return access_.stat_entry(folder, name);
  }
  std::optional<uint64_t> file_number(std::string_view handle) override { return access_.file_number(root_, handle); }
  std::optional<std::vector<std::string>> names_in(std::string_view path) override;
  ScanList walk(std::string_view path) override;

 private:
  const ChangeFeedAccess& access_;
  const Platform& platform_;
  std::string root_;
};

}  // namespace vorlisk
