// Recorded feed buffers, as the kernel lays them out, against a file system
// held in memory: the changes they translate to, applied to the index of the
// tree before, give the index that a fresh walk of the tree after gives.
#include "walk/feed_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "index/journal_changes.h"
#include "walk/feed_events.h"
#include "text/text.h"

namespace vorlisk {
namespace {

const std::string ROOT = "/loc";

struct FakeEntry {
  bool is_dir = false;
  bool is_link = false;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  uint64_t inode = 0;
  uint64_t own_blocks = 0;  // a folder's own on-disk bytes
};

std::string handle_bytes(uint64_t inode) {
  std::string h(4, '\0');
  const int32_t type = 1;
  std::memcpy(h.data(), &type, 4);
  h.append(reinterpret_cast<const char*>(&inode), 8);
  return h;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A file system of paths (text form) and the events its changes raise.
class FakeTree final : public FeedFiles {
 public:
  FakeTree() {
    entries_["/loc"] = FakeEntry{true, false, 0, 1, next_inode_++};
    entries_["/out"] = FakeEntry{true, false, 0, 1, next_inode_++};
  }

  // --- the file system as the translation reads it
  std::optional<std::string> handle_of(std::string_view path) override {
    if (refused.contains(std::string(path))) return std::nullopt;
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return std::nullopt;
    return handle_bytes(it->second.inode);
  }
  std::optional<std::string> folder_path(std::string_view handle) override {
    for (const auto& [p, e] : entries_) {
      if (e.is_dir && handle_bytes(e.inode) == handle) return p;
    }
    return std::nullopt;
  }
  std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) override {
    ++stats;
    auto it = entries_.find(name == "." ? std::string(folder) : std::string(folder) + "/" + std::string(name));
    if (it == entries_.end()) return std::nullopt;
    return view_of(it->second);
  }
  std::optional<uint64_t> file_number(std::string_view handle) override {
    for (const auto& [p, e] : entries_) {
      if (!e.is_dir && handle_bytes(e.inode) == handle) return e.inode;
    }
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> names_in(std::string_view path) override {
    auto own = entries_.find(std::string(path));
    if (own == entries_.end() || !own->second.is_dir) return std::nullopt;
    std::vector<std::string> names;
    const std::string prefix = std::string(path) + "/";
    for (const auto& [p, e] : entries_) {
      if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos) {
        names.push_back(p.substr(prefix.size()));
      }
    }
    return names;
  }
  ScanList walk(std::string_view path) override {
    ScanList list;
    std::map<std::string, Frn> numbers{{std::string(path), ROOT_FRN}};
    Frn next = 100;
    const std::string prefix = std::string(path) + "/";
    for (const auto& [p, e] : entries_) {  // sorted: a folder before what it holds
      if (p.compare(0, prefix.size(), prefix) != 0) continue;
      const Frn frn = next++;
      numbers[p] = frn;
      const DirEntryView v = view_of(e);
      ScanRecord r{numbers.at(parent_of(p)), leaf_of(p), v.is_dir, v.size, v.alloc_size, v.mtime_ms,
                   v.links > 1 ? v.inode : 0};
      list.add(frn, r);
    }
    if (after_walk) std::exchange(after_walk, {})(*this);
    return list;
  }

  // --- changes, each recording the events the kernel reports for it
  // A folder takes more blocks of its own (as names fill it), with no event.
  void grow_folder(const std::string& path, uint64_t own_blocks) {
    entries_.at(path).own_blocks = own_blocks;
    touch_folder(path);
  }
  void mkdir(const std::string& path) {
    entries_[path] = FakeEntry{true, false, 0, tick(), next_inode_++};
    touch_folder(parent_of(path));
    event(FEED_CREATE | FEED_ONDIR, parent_of(path), leaf_of(path));
  }
  void write(const std::string& path, uint64_t size) {
    const bool fresh = !entries_.contains(path);
    FakeEntry& e = entries_[path];
    if (fresh) {
      e.inode = next_inode_++;
      touch_folder(parent_of(path));
      event(FEED_CREATE, parent_of(path), leaf_of(path));
    }
    e.size = size;
    e.mtime_ms = tick();
    // The other names of the file show what it holds now, without an event.
    if (linked_.contains(e.inode)) {
      for (auto& [p, other] : entries_) {
        if (!other.is_dir && other.inode == e.inode) other = e;
      }
    }
    event(FEED_MODIFY, parent_of(path), leaf_of(path));
    event(FEED_CLOSE_WRITE, parent_of(path), leaf_of(path));
  }
  void symlink(const std::string& path) {
    entries_[path] = FakeEntry{false, true, 7, tick(), next_inode_++};
    touch_folder(parent_of(path));
    event(FEED_CREATE, parent_of(path), leaf_of(path));
  }
  void hard_link(const std::string& from, const std::string& to) {
    // Only files that get a second name are counted name by name; a file
    // keeps its number.
    FakeEntry& shared = entries_.at(from);
    linked_.insert(shared.inode);
    entries_[to] = shared;
    touch_folder(parent_of(to));
    event(FEED_CREATE, parent_of(to), leaf_of(to));
  }
  // rm -r: what is below first.
  void remove(const std::string& path) {
    std::vector<std::string> gone;
    for (const auto& [p, e] : entries_) {
      if (p == path || p.compare(0, path.size() + 1, path + "/") == 0) gone.push_back(p);
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      const bool dir = entries_.at(*it).is_dir;
      entries_.erase(*it);
      touch_folder(parent_of(*it));
      event(FEED_DELETE | (dir ? FEED_ONDIR : 0), parent_of(*it), leaf_of(*it));
    }
  }
  void rename(const std::string& from, const std::string& to, bool halves = false) {
    const bool dir = entries_.at(from).is_dir;
    if (entries_.contains(to)) entries_.erase(to);
    std::map<std::string, FakeEntry> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.insert(moved.begin(), moved.end());
    touch_folder(parent_of(from));
    touch_folder(parent_of(to));
    const uint64_t ondir = dir ? FEED_ONDIR : 0;
    if (halves) {
      event(FEED_MOVED_FROM | ondir, parent_of(from), leaf_of(from));
      event(FEED_MOVED_TO | ondir, parent_of(to), leaf_of(to));
    } else {
      rename_event(ondir, from, to);
    }
  }
  void chmod(const std::string& path) {
    event(FEED_ATTRIB | (entries_.at(path).is_dir ? FEED_ONDIR : 0), parent_of(path), leaf_of(path));
  }

  std::vector<uint8_t> take_events() { return std::exchange(buffer_, {}); }
  size_t stats = 0;
  std::set<std::string> refused;  // paths whose handle cannot be read (while the feed starts)
  // Changes made once, right after the next walk has listed the tree (their
  // events are read with the next batch).
  std::function<void(FakeTree&)> after_walk;

 private:
  int64_t tick() { return ++clock_ * 1000; }
  void touch_folder(const std::string& path) {
    if (auto it = entries_.find(path); it != entries_.end()) it->second.mtime_ms = tick();
  }

  DirEntryView view_of(const FakeEntry& e) const {
    DirEntryView v;
    v.is_dir = e.is_dir;
    v.is_reparse = e.is_link;
    v.mtime_ms = e.mtime_ms;
    if (e.is_dir) v.alloc_size = e.own_blocks;
    if (!e.is_dir) {
      v.size = e.size;
      v.alloc_size = (e.size + 4095) / 4096 * 4096;
      v.inode = e.inode;
      v.links = 0;
      if (linked_.contains(e.inode)) {
        for (const auto& [p, other] : entries_) v.links += !other.is_dir && other.inode == e.inode;
      } else {
        v.links = 1;
      }
    }
    return v;
  }

  // One id record: type, pad, length; fsid; handle; for a place the name;
  // padded to 4.
  static void put_record(std::vector<uint8_t>& out, uint8_t type, uint64_t inode, const std::string* name) {
    std::vector<uint8_t> r{type, 0, 0, 0};
    r.insert(r.end(), 8, 0xAB);  // fsid
    const uint32_t bytes = 8;
    const int32_t handle_type = 1;
    r.insert(r.end(), reinterpret_cast<const uint8_t*>(&bytes), reinterpret_cast<const uint8_t*>(&bytes) + 4);
    r.insert(r.end(), reinterpret_cast<const uint8_t*>(&handle_type),
             reinterpret_cast<const uint8_t*>(&handle_type) + 4);
    r.insert(r.end(), reinterpret_cast<const uint8_t*>(&inode), reinterpret_cast<const uint8_t*>(&inode) + 8);
    if (name) {
      const std::string raw = to_system_bytes(*name);
      r.insert(r.end(), raw.begin(), raw.end());
      r.push_back(0);
    }
    while (r.size() % 4) r.push_back(0);
    r[2] = static_cast<uint8_t>(r.size());
    r[3] = static_cast<uint8_t>(r.size() >> 8);
    out.insert(out.end(), r.begin(), r.end());
  }
  static void put_place(std::vector<uint8_t>& out, uint8_t type, uint64_t folder_inode, const std::string& name) {
    put_record(out, type, folder_inode, &name);
  }
  // The id of an entry itself.
  static void put_id(std::vector<uint8_t>& out, uint64_t inode) { put_record(out, FEED_INFO_FID, inode, nullptr); }
  void put_event(uint64_t mask, const std::vector<uint8_t>& infos) {
    std::vector<uint8_t> e(24, 0);
    const uint32_t length = static_cast<uint32_t>(24 + infos.size());
    std::memcpy(e.data(), &length, 4);
    e[4] = FEED_METADATA_VERSION;
    e[6] = 24;
    std::memcpy(e.data() + 8, &mask, 8);
    const int32_t no_fd = -1;
    std::memcpy(e.data() + 16, &no_fd, 4);
    e.insert(e.end(), infos.begin(), infos.end());
    buffer_.insert(buffer_.end(), e.begin(), e.end());
  }
  // An event of a folder and a name, with the entry's own id while it exists.
  void event(uint64_t mask, const std::string& folder, const std::string& name) {
    std::vector<uint8_t> infos;
    put_place(infos, FEED_INFO_DFID_NAME, entries_.at(folder).inode, name);
    if (auto own = entries_.find(folder + "/" + name); own != entries_.end()) put_id(infos, own->second.inode);
    put_event(mask, infos);
  }
  void rename_event(uint64_t ondir, const std::string& from, const std::string& to) {
    std::vector<uint8_t> infos;
    put_place(infos, FEED_INFO_OLD_DFID_NAME, entries_.at(parent_of(from)).inode, leaf_of(from));
    put_place(infos, FEED_INFO_NEW_DFID_NAME, entries_.at(parent_of(to)).inode, leaf_of(to));
    put_event(FEED_RENAME | ondir, infos);
  }

  std::map<std::string, FakeEntry> entries_;
  std::vector<uint8_t> buffer_;
  uint64_t next_inode_ = 1000;
  std::set<uint64_t> linked_;  // files that had a second name
  int64_t clock_ = 0;
};

VolumeIndex index_of(FakeTree& tree) {
  return build_volume_index(ROOT, tree.walk(ROOT), Stopwatch(*real_clock()), METHOD_WALK);
}

// path -> (folder, size, on-disk size, time) of every live record.
std::map<std::string, std::tuple<bool, uint64_t, uint64_t, int64_t>> entries_of(const VolumeIndex& index) {
  std::map<std::string, std::tuple<bool, uint64_t, uint64_t, int64_t>> out;
  for (const IndexRecord& r : index.records) {
    if (r.deleted) continue;
    out[record_path(index, r.frn)] = {r.is_dir != 0, r.size, r.alloc_size, r.mtime_ms};
  }
  return out;
}

struct Case {
  const char* what;
  std::function<void(FakeTree&)> before;  // the tree the index is scanned from
  std::function<void(FakeTree&)> change;  // what happens while the feed runs
  size_t most_changes = SIZE_MAX;         // at most this many live changes
  // What happens after the mark, before the tracker reads the folders' handles.
  std::function<void(FakeTree&)> before_handles = {};
  size_t handles_unread = 0;  // folders it then holds without a handle
};

void small_tree(FakeTree& t) {
  t.mkdir("/loc/a");
  t.mkdir("/loc/a/b");
  t.write("/loc/a/b/one.txt", 10);
  t.write("/loc/a/two.bin", 5000);
  t.mkdir("/loc/c");
  t.mkdir("/out/away");
  t.mkdir("/out/away/deep");
  t.write("/out/away/deep/f", 123);
  t.write("/out/away/g", 9);
}

void big_folder(FakeTree& t) {
  small_tree(t);
  t.mkdir("/loc/big");
  for (int i = 0; i < 100; ++i) {
    t.mkdir("/loc/big/d" + std::to_string(i));
    for (int k = 0; k < 99; ++k) t.write("/loc/big/d" + std::to_string(i) + "/f" + std::to_string(k), k);
  }
}

TEST(FeedTracker, RecordedEventsGiveTheIndexOfAFreshWalk) {
  const Case cases[] = {
      {"create and write a file", small_tree, [](FakeTree& t) { t.write("/loc/a/new", 70000); }},
      {"grow and shrink", small_tree,
       [](FakeTree& t) {
         t.write("/loc/a/two.bin", 1);
         t.write("/loc/a/two.bin", 9000);
       }},
      {"rename a folder of 10,000 entries", big_folder, [](FakeTree& t) { t.rename("/loc/big", "/loc/c/large"); },
       /*most_changes=*/4},
      {"rename a file across folders", small_tree, [](FakeTree& t) { t.rename("/loc/a/b/one.txt", "/loc/c/1"); }},
      {"move a folder across folders", small_tree, [](FakeTree& t) { t.rename("/loc/a/b", "/loc/c/b"); }},
      {"rename over an entry", small_tree, [](FakeTree& t) { t.rename("/loc/a/two.bin", "/loc/a/b/one.txt"); }},
      {"move in from outside", small_tree, [](FakeTree& t) { t.rename("/out/away", "/loc/a/here"); }},
      {"move out of the location", small_tree, [](FakeTree& t) { t.rename("/loc/a", "/out/gone"); }},
      {"moves reported in halves", small_tree,
       [](FakeTree& t) {
         t.rename("/loc/a", "/loc/c/a", /*halves=*/true);
         t.rename("/out/away", "/loc/in", /*halves=*/true);
       }},
      {"delete a subtree", big_folder, [](FakeTree& t) { t.remove("/loc/big"); }},
      {"mkdir -p deep", small_tree,
       [](FakeTree& t) {
         std::string p = "/loc/c";
         for (int i = 0; i < 50; ++i) t.mkdir(p += "/d");
         t.write(p + "/leaf", 3);
       }},
      {"hard links count once", small_tree,
       [](FakeTree& t) {
         t.hard_link("/loc/a/two.bin", "/loc/c/second");
         t.hard_link("/loc/a/two.bin", "/loc/third");
       }},
      {"the counted name of a hard link goes", small_tree,
       [](FakeTree& t) {
         t.hard_link("/loc/a/two.bin", "/loc/c/second");
         t.remove("/loc/a/two.bin");
       }},
      {"symbolic links", small_tree,
       [](FakeTree& t) {
         t.symlink("/loc/a/link");
         t.rename("/loc/a/link", "/loc/c/link2");
       }},
      {"a name that is not UTF-8", small_tree,
       [](FakeTree& t) {
         const std::string odd = from_system_bytes("caf\xe9-\xff\xfe");
         t.write("/loc/a/" + odd, 12);
         t.mkdir("/loc/" + odd + "d");
         t.write("/loc/" + odd + "d/x", 1);
         t.rename("/loc/" + odd + "d", "/loc/c/" + odd);
       }},
      {"chmod", small_tree,
       [](FakeTree& t) {
         t.chmod("/loc/a/two.bin");
         t.chmod("/loc/a");
       }},
      {"create, then gone before it was read", small_tree,
       [](FakeTree& t) {
         t.mkdir("/loc/a/tmp");
         t.write("/loc/a/tmp/x", 5);
         t.remove("/loc/a/tmp");
       }},
      {"a folder moved away and its name taken by a new folder before the events are read", small_tree,
       [](FakeTree& t) {
         t.mkdir("/loc/a/x");
         t.write("/loc/a/x/f", 5);
         t.rename("/loc/a/x", "/loc/c/y");
         t.mkdir("/loc/a/x");
         t.write("/loc/a/x/g", 6);
       }},
      {"a walk meets a known folder that moved there, and what changed in it before its rename is read",
       small_tree,
       [](FakeTree& t) {
         // The create of /loc/n is read after the move: its walk finds b
         // there, with the new file, before the rename says b moved.
         t.mkdir("/loc/n");
         t.write("/loc/a/b/new", 5);
         t.rename("/loc/a/b", "/loc/n/b");
       }},
      {"a folder known without its handle moves where a walk already found it",
       [](FakeTree& t) {
         small_tree(t);
         t.refused.insert("/loc/a/b");
       },
       [](FakeTree& t) {
         t.mkdir("/loc/n");
         t.write("/loc/a/b/new", 5);
         t.rename("/loc/a/b", "/loc/n/b");
       }},
      {"a folder held without its handle leaves a folder also held without one, which then moves on",
       [](FakeTree& t) {
         small_tree(t);
         // A walk read these handles after the folders had moved on.
         t.refused.insert("/loc/a");
         t.refused.insert("/loc/a/b");
       },
       [](FakeTree& t) {
         // The first rename names its old folder by a handle the tracker
         // does not hold, and that folder lies elsewhere by the time it is read.
         t.rename("/loc/a/b", "/loc/c/b");
         t.rename("/loc/a", "/loc/z");
       }},
      {"a name that took another file before its events are read leaves that file's other names", small_tree,
       [](FakeTree& t) {
         // Read late, the create of x finds the file made there after x
         // moved on, and the moves of x find other files at its places.
         t.write("/loc/a/x", 10);
         t.rename("/loc/a/x", "/loc/c/y");
         t.write("/loc/a/x", 20);
         t.hard_link("/loc/a/x", "/loc/g");
         t.rename("/loc/c/y", "/loc/z");
         t.write("/loc/a/x", 30);
       }},
      {"a folder listed by a walk and replaced before its handle is read", small_tree,
       [](FakeTree& t) {
         t.mkdir("/loc/n");
         t.mkdir("/loc/n/x");
         t.write("/loc/n/x/f", 5);
         t.after_walk = [](FakeTree& t) {
           t.remove("/loc/n/x");
           t.mkdir("/loc/n/x");
         };
       }},
      {"a folder moved away and made again before its handle is read, then deleted", small_tree,
       [](FakeTree& t) { t.remove("/loc/n32"); }, SIZE_MAX,
       [](FakeTree& t) {
         t.rename("/loc/a", "/loc/n32");
         t.mkdir("/loc/a");
       },
       /*handles_unread=*/2},
      {"a move onto a folder that the mirror, read again out of step, holds the moved entry in", small_tree,
       // Read late, the first move (a/b onto c) finds its old folder a at
       // c/a, which the mirror cannot place: the folders it holds without
       // handles are read again, and the walk of c finds a and a/b (the file
       // one.txt by now) below it. Then c goes. The move still to be
       // translated puts c/a/b onto c, the folder that holds it in the mirror.
       [](FakeTree& t) { t.after_walk = [](FakeTree& t) { t.remove("/loc/c"); }; }, SIZE_MAX,
       [](FakeTree& t) {
         t.rename("/loc/a/b", "/loc/c");
         t.rename("/loc/c/one.txt", "/loc/a/b");
         t.rename("/loc/a", "/loc/c/a");
       },
       /*handles_unread=*/3},
      // The first scan records a file's number only when it has several
      // names: the new name's create, read late, finds a file already written
      // through it, and its first name is found by the number all the same.
      {"a second name of a file the first scan found with one name, made and written through before its create is read",
       small_tree,
       [](FakeTree& t) {
         t.hard_link("/loc/a/two.bin", "/loc/c/second");
         t.write("/loc/c/second", 6000);
       }},
      {"a file that becomes a folder", small_tree,
       [](FakeTree& t) {
         t.remove("/loc/a/two.bin");
         t.mkdir("/loc/a/two.bin");
         t.write("/loc/a/two.bin/in", 77);
       }},
  };
  for (const Case& c : cases) {
    FakeTree tree;
    c.before(tree);
    tree.take_events();
    VolumeIndex index = index_of(tree);
    FeedTracker tracker(index);
    if (c.before_handles) c.before_handles(tree);
    EXPECT_EQ(tracker.read_handles(tree), tree.refused.size() + c.handles_unread) << c.what;
    tree.refused.clear();
    c.change(tree);
    // The changes made while a batch is translated come in the next one.
    size_t change_count = 0;
    for (std::vector<uint8_t> bytes = tree.take_events(); !bytes.empty(); bytes = tree.take_events()) {
      FeedBatch batch;
      parse_feed_events(bytes, batch);
      EXPECT_EQ(batch.malformed, 0u) << c.what;
      const std::vector<JournalChange> changes = tracker.translate(batch.events, tree);
      change_count += changes.size();
      apply_journal_changes(index, changes, nullptr);
    }
    EXPECT_LE(change_count, c.most_changes) << c.what;
    const VolumeIndex fresh = index_of(tree);
    EXPECT_EQ(entries_of(index), entries_of(fresh)) << c.what;
    EXPECT_EQ(index.files, fresh.files) << c.what;
    EXPECT_EQ(index.dirs, fresh.dirs) << c.what;
    EXPECT_EQ(index.total_bytes, fresh.total_bytes) << c.what;
    EXPECT_EQ(index.folder_bytes(ROOT_FRN), fresh.folder_bytes(ROOT_FRN)) << c.what;
  }
}

// Changes read in several batches, each step's events read before the next
// step's changes are made.
TEST(FeedTracker, EventsSplitOverReadsGiveTheSameIndex) {
  using Step = std::function<void(FakeTree&)>;
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::set<std::string> refused = {};  // folders whose handle cannot be read when the feed starts
  } cases[] = {
      {"a folder made, filled, moved, a file linked, the folder removed",
       {[](FakeTree& t) { t.mkdir("/loc/n"); },
        [](FakeTree& t) {
          t.write("/loc/n/f", 10);
          t.rename("/loc/n", "/loc/a/n");
        },
        [](FakeTree& t) { t.hard_link("/loc/a/n/f", "/loc/g"); }, [](FakeTree& t) { t.remove("/loc/a/n"); }}},
      // The write reached the file, whose other name the index holds and no
      // event names; the event's own id of the file finds it.
      {"a further name written and removed before its events are read",
       {[](FakeTree& t) {
          t.hard_link("/loc/a/two.bin", "/loc/c/other");
          t.write("/loc/a/two.bin", 6000);
        },
        [](FakeTree& t) {
          t.write("/loc/c/other", 7000);
          t.remove("/loc/c/other");
        }}},
      {"a further name in a folder made and removed before its events are read",
       {[](FakeTree& t) {
          t.hard_link("/loc/a/two.bin", "/loc/c/other");
          t.write("/loc/a/two.bin", 6000);
        },
        [](FakeTree& t) {
          t.mkdir("/loc/c/tmp");
          t.hard_link("/loc/a/two.bin", "/loc/c/tmp/x");
          t.write("/loc/c/tmp/x", 7000);
          t.remove("/loc/c/tmp");
        }}},
      // The file had one name when the tracker last read it: the name it
      // keeps is found by the file's number all the same.
      {"a file of one name gets a second, written through and removed before its events are read",
       {[](FakeTree& t) { t.write("/loc/a/solo", 300); },
        [](FakeTree& t) {
          t.hard_link("/loc/a/solo", "/loc/c/second");
          t.write("/loc/c/second", 300);
          t.remove("/loc/c/second");
        }}},
      // Read late, the new name's create finds the first name gone from
      // where the mirror holds it (its folder, known without a handle, moved
      // on): it is read again once the move is read, and the later write
      // through the new name reaches it.
      {"a second name of a file made while the folder of its first name moves, then written through",
       {[](FakeTree& t) {
          t.hard_link("/loc/a/b/one.txt", "/loc/c/second");
          t.rename("/loc/a/b", "/loc/c/bb");
        },
        [](FakeTree& t) { t.write("/loc/c/second", 77); }},
       {"/loc/a/b"}},
      // Read late, the new name's create finds a file that was written
      // through it since: its first name, whose number the mirror read when
      // it was made, is found by that number, not by its size and time.
      {"a second name of a file made and written through before its create is read",
       {[](FakeTree& t) { t.write("/loc/a/solo", 300); },
        [](FakeTree& t) {
          t.hard_link("/loc/a/solo", "/loc/c/second");
          t.write("/loc/c/second", 500);
        }}},
      // The same for a file that a walk of a folder moved in found with one name.
      {"a second name of a file a walk found with one name, made and written through before its create is read",
       {[](FakeTree& t) { t.rename("/out/away", "/loc/a/here"); },
        [](FakeTree& t) {
          t.hard_link("/loc/a/here/deep/f", "/loc/c/second");
          t.write("/loc/c/second", 500);
        }}},
  };
  for (const auto& c : cases) {
    FakeTree tree;
    small_tree(tree);
    tree.take_events();
    VolumeIndex index = index_of(tree);
    FeedTracker tracker(index);
    tree.refused = c.refused;
    EXPECT_EQ(tracker.read_handles(tree), c.refused.size()) << c.what;
    tree.refused.clear();
    for (const Step& step : c.steps) {
      step(tree);
      FeedBatch batch;
      parse_feed_events(tree.take_events(), batch);
      apply_journal_changes(index, tracker.translate(batch.events, tree), nullptr);
    }
    EXPECT_EQ(entries_of(index), entries_of(index_of(tree))) << c.what;
    EXPECT_EQ(index.total_bytes, index_of(tree).total_bytes) << c.what;
  }
}

// Changes whose events were lost (the index and the tracker's copy of it out
// of step with the disk): the check of the location finds and mends each, in
// turns of a few folders, and says how many entries it repaired; a check of a
// location that is in step repairs nothing.
TEST(FeedTracker, TheCheckRepairsWhatTheEventsMissed) {
  FakeTree tree;
  small_tree(tree);
  tree.take_events();
  VolumeIndex index = index_of(tree);
  FeedTracker tracker(index);
  EXPECT_EQ(tracker.read_handles(tree), 0u);
  std::vector<JournalChange> none;
  EXPECT_EQ(tracker.check(1000, tree, none), 0u);
  EXPECT_TRUE(none.empty());
  tree.write("/loc/a/two.bin", 7777);        // a write that kept the folder's time
  tree.write("/loc/a/b/new", 12);            // a name made
  tree.remove("/loc/a/b/one.txt");           // and one gone
  tree.rename("/out/away", "/loc/c/moved");  // a folder moved in
  tree.take_events();                        // every event lost
  size_t repaired = 0;
  for (int turn = 0; turn < 8; ++turn) {  // two folders a turn
    std::vector<JournalChange> changes;
    repaired += tracker.check(2, tree, changes);
    apply_journal_changes(index, changes, nullptr);
  }
  EXPECT_EQ(entries_of(index), entries_of(index_of(tree)));
  EXPECT_EQ(index.total_bytes, index_of(tree).total_bytes);
  EXPECT_GE(repaired, 4u);
  std::vector<JournalChange> after;
  EXPECT_EQ(tracker.check(1000, tree, after), 0u);
}

// Folders that take more blocks of their own, the location's own folder
// among them (it has no record: its blocks are the index's root_alloc_size,
// part of the root's total): the check, a check of named folders (as the
// generation follower asks) and the events of a batch each read them again.
TEST(FeedTracker, FoldersOwnBlocksAndTheLocationsOwnFollowTheDisk) {
  FakeTree tree;
  small_tree(tree);
  tree.take_events();
  VolumeIndex index = index_of(tree);
  FeedTracker tracker(index);
  EXPECT_EQ(tracker.read_handles(tree), 0u);
  const uint64_t below_root = index.folder_bytes(ROOT_FRN);
  const auto expect_root = [&](uint64_t own, const char* what) {
    EXPECT_EQ(entries_of(index), entries_of(index_of(tree))) << what;
    EXPECT_EQ(index.total_bytes, index_of(tree).total_bytes) << what;
    EXPECT_EQ(index.root_alloc_size, own) << what;
    EXPECT_EQ(index.folder_bytes(ROOT_FRN), index_of(tree).folder_bytes(ROOT_FRN) + own) << what;
  };

  tree.grow_folder("/loc", 8192);
  tree.grow_folder("/loc/a", 12288);
  tree.take_events();  // no event says so
  std::vector<JournalChange> checked;
  EXPECT_GE(tracker.check(1000, tree, checked), 2u);
  apply_journal_changes(index, checked, nullptr);
  expect_root(8192, "after the check");
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), below_root + 12288 + 8192);

  tree.grow_folder("/loc", 16384);
  std::vector<JournalChange> named;
  EXPECT_EQ(tracker.check_folders_at({""}, tree, named), 1u);
  apply_journal_changes(index, named, nullptr);
  expect_root(16384, "after a check of the root by name");

  tree.grow_folder("/loc", 20480);
  tree.write("/loc/new", 5);
  FeedBatch batch;
  parse_feed_events(tree.take_events(), batch);
  apply_journal_changes(index, tracker.translate(batch.events, tree), nullptr);
  expect_root(20480, "after a name made at the top");
}

// A feed that names the changed folders but not how (a subvolume followed by
// its generations): a folder moved away while another took its name is told
// apart by its handle, so the listing of the folders named, shallower first,
// leaves the index equal to a fresh walk.
TEST(FeedTracker, FoldersNamedAgainTellAFolderFromTheOneThatTookItsName) {
  const struct {
    const char* what;
    std::function<void(FakeTree&)> change;
    std::vector<std::string> named;  // as a turn names them: shallower first
  } cases[] = {
      {"moved away, a new one made in its place",
       [](FakeTree& t) {
         t.rename("/loc/a/b", "/loc/c/b2");
         t.mkdir("/loc/a/b");
         t.write("/loc/a/b/x", 5);
       },
       {"a", "c", "a/b", "c/b2"}},
      {"two folders swap their places",
       [](FakeTree& t) {
         t.write("/loc/c/y", 44);
         t.rename("/loc/a/b", "/loc/t");
         t.rename("/loc/c", "/loc/a/b");
         t.rename("/loc/t", "/loc/c");
       },
       {"", "a", "c", "a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree tree;
    small_tree(tree);
    tree.take_events();
    VolumeIndex index = index_of(tree);
    FeedTracker tracker(index);
    EXPECT_EQ(tracker.read_handles(tree), 0u);
    c.change(tree);
    tree.take_events();
    std::vector<JournalChange> changes;
    tracker.check_folders_at(c.named, tree, changes);
    apply_journal_changes(index, changes, nullptr);
    EXPECT_EQ(entries_of(index), entries_of(index_of(tree)));
    std::vector<JournalChange> after;
    EXPECT_EQ(tracker.check(1000, tree, after), 0u);
  }
}

// A valid buffer of three events, cut and spoiled in every way: whole events
// before the damage come out, nothing else, and nothing is read past the bytes.
TEST(FeedEvents, TruncatedAndHostileBuffersYieldOnlyWholeEvents) {
  FakeTree tree;
  tree.mkdir("/loc/a");
  tree.write("/loc/a/f", 1);
  const std::vector<uint8_t> whole = tree.take_events();
  FeedBatch all;
  parse_feed_events(whole, all);
  ASSERT_EQ(all.events.size(), 4u);
  EXPECT_EQ(all.malformed, 0u);
  EXPECT_EQ(all.events[0].place.name, "a");
  EXPECT_TRUE(all.events[0].is_dir());

  std::set<size_t> boundaries{0};
  for (size_t at = 0; at < whole.size();) boundaries.insert(at += whole[at] | (whole[at + 1] << 8));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    FeedBatch part;
    // A copy of exactly `cut` bytes, so that a read past it is the sanitizer's to see.
    const std::vector<uint8_t> head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    parse_feed_events(head, part);
    ASSERT_LE(part.events.size(), all.events.size());
    for (size_t i = 0; i < part.events.size(); ++i) EXPECT_EQ(part.events[i], all.events[i]) << cut;
    EXPECT_EQ(part.malformed, boundaries.contains(cut) ? 0u : 1u) << cut;
  }
  const uint32_t first_record = whole[24 + 2] | (whole[24 + 3] << 8);  // the first event's place
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    size_t events;  // whole events that still come out
  } spoiled[] = {
      {"event length past the buffer", 0, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
      {"event length below its header", 0, {8, 0, 0, 0}, 0},
      {"unknown version", 4, {9}, 0},
      {"header length past the event", 6, {0xFF, 0x7F}, 3},
      {"record length zero", 24 + 2, {0, 0}, 3},
      {"record length past the event", 24 + 2, {0xFF, 0xFF}, 3},
      {"handle length past the record", 24 + 12, {0xFF, 0xFF, 0xFF, 0xFF}, 3},
      {"handle length just past the record", 24 + 12, {64, 0, 0, 0}, 3},
      {"no name end", 24 + first_record - 3, {'x', 'x', 'x'}, 3},
  };
  for (const auto& s : spoiled) {
    std::vector<uint8_t> bad = whole;
    std::copy(s.bytes.begin(), s.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(s.at));
    FeedBatch got;
    parse_feed_events(bad, got);
    EXPECT_EQ(got.events.size(), s.events) << s.what;
    EXPECT_GE(got.malformed, 1u) << s.what;
  }
  // An overflow record carries no place and marks the batch.
  std::vector<uint8_t> overflow(24, 0);
  overflow[0] = 24;
  overflow[4] = FEED_METADATA_VERSION;
  overflow[6] = 24;
  overflow[9] = FEED_Q_OVERFLOW >> 8;
  FeedBatch got;
  parse_feed_events(overflow, got);
  EXPECT_TRUE(got.overflow);
  EXPECT_TRUE(got.events.empty());
}

}  // namespace
}  // namespace vorlisk
