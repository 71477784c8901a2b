/*
 * Runs a feed monitor on a thread beside a test and lets the test wait for it. The monitor's
 * callbacks write the mode, the reason and the counters under mutex_ and wake changed_, on which
 * started and settle wait; the index is read through location_. The other functions give such a
 * test its material: a mounted scratch file system, seeded random changes, a fresh scan, and text
 * tables with their differences. A test scans first, hands that index to LiveFeed, waits for
 * started, makes its changes, writes a marker file and calls settle before it compares rows.
 */
#include "support/live_feed.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "index/scan_progress.h"
#include "monitor/folder_feed.h"
#include "monitor/helper_feed.h"
#include "platform/process_start.h"
#include "scan/drive_scan.h"
#include "support/btrfs_image.h"
#include "support/ext4_image.h"
#include "support/ntfs_image.h"

namespace vorlisk::testing {

namespace fs = std::filesystem;

LiveFeed::LiveFeed(FeedRoute route, std::string root, VolumeIndex index, std::shared_ptr<TestPlatform> platform,
                   std::function<void()> before_read, std::function<void(FolderFeedEnvironment&)> adjust)
    : location_(std::move(index)), root_(std::move(root)) {
  FolderFeedEnvironment env;
  env.monitor.platform = std::move(platform);
  env.before_read = std::move(before_read);
  // Runs before the callbacks below are set, so an adjustment cannot replace the ones that the
  // waits of this class depend on.
  if (adjust) adjust(env);
  env.events.mode = [this](std::string_view mode, std::string_view reason) {
    std::lock_guard lock(mutex_);
    mode_ = std::string(mode);
    reason_ = std::string(reason);
    changed_.notify_all();
  };
  env.events.drained = [this] {
    std::lock_guard lock(mutex_);
    ++drained_;
    changed_.notify_all();
  };
  // A copy of the drained callback, so it must come after that one is set. The end of a turn then
  // counts in drained_ like an empty feed, and settle needs no second case.
  env.generation_turn = env.events.drained;
  env.events.reconciled = [this] {
    std::lock_guard lock(mutex_);
    ++reconciled_;
    changed_.notify_all();
  };
  // The closure holds its own copy of env, because the local one is gone when the constructor
  // returns. The other members it uses through `this` are declared before thread_, so they are
  // already built when the thread starts.
  thread_ = std::thread([this, route, env] {
    const FolderFeedJob job{1, root_, stop_};
    std::string error;
    if (route == FeedRoute::HELPER) {
      // Only this route gives a status back; after the direct one error_ stays empty.
      const Status outcome = helper_feed_monitor(location_, job, env);
      if (!outcome.ok()) error = outcome.error();
    } else {
      folder_feed_monitor(location_, job, env);
    }
    // The error and ended_ are set under one lock, so a waiter that sees the end also sees the
    // error that belongs to it.
    std::lock_guard lock(mutex_);
    error_ = error;
    ended_ = true;
    changed_.notify_all();
  });
}

LiveFeed::~LiveFeed() {
  // The flag must be set before the join, which waits for the monitor to return. The join in turn
  // must come before the members go, since the monitor and its callbacks use them until then.
  stop_->store(true);
  thread_.join();
}

std::string LiveFeed::started() {
  std::unique_lock lock(mutex_);
  // ended_ is part of the condition so that a monitor that returns without reporting a mode does
  // not leave the caller waiting for ever.
  changed_.wait(lock, [&] { return !mode_.empty() || ended_; });
  return mode_.empty() ? "error: " + error_ : mode_;
}

std::string LiveFeed::reason() {
  std::lock_guard lock(mutex_);
  return reason_;
}

// Each round looks for the marker and then waits for another report from the feed. If the marker
// was not held, that report only starts the next round; if it was, the answer is true.
bool LiveFeed::settle(const std::string& marker, std::chrono::milliseconds bound) {
  // Fixed once before the loop, so the bound covers all rounds together and not each one.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  for (;;) {
    const uint64_t seen = drained_;
    // Released while the records are searched, so the callbacks can take mutex_ meanwhile and the
    // monitor is not held up by the search.
    lock.unlock();
    const bool held = location_.read<bool>([&](const VolumeIndex& index) {
      for (uint32_t i = 0; i < index.record_count(); ++i) {
        const IndexRecord& r = index.records[i];
        // Only a live record directly under the root counts; a deleted marker, or the same name in
        // a folder below, does not.
        if (!r.deleted && r.parent_frn == ROOT_FRN && index.name(i) == marker) return true;
      }
      return false;
    });
    lock.lock();
    // Each report of an empty feed comes after a read: one after the marker
    // is held means everything before it was read and applied.
    if (!changed_.wait_until(lock, give_up, [&] { return drained_ > seen || ended_; })) return false;
    // The end of the monitor answers false even when the marker was found.
    if (ended_) return false;
    if (held) return true;
  }
}

uint64_t LiveFeed::reconciled() {
  std::lock_guard lock(mutex_);
  return reconciled_;
}

std::string LiveFeed::rows() {
  return location_.read<std::string>([](const VolumeIndex& index) { return location_rows(index); });
}

uint64_t LiveFeed::root_total() {
  return location_.read<uint64_t>([](const VolumeIndex& index) { return index.folder_bytes(ROOT_FRN); });
}

Result<VolumeIndex> scan_location(const std::string& root, const std::shared_ptr<TestPlatform>& platform) {
  ScanProgress progress;
  return scan_folder_index(root, progress, scan_environment(platform));
}

// Builds each path by climbing parent_frn up to ROOT_FRN: a record "c" in "b", itself in the top
// folder "a", becomes "a/b/c". The map sorts the rows, so the order of the records does not show
// in the table.
std::string location_rows(const VolumeIndex& index) {
  std::map<std::string, std::string> rows;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    std::string path(index.name(i));
    Frn up = r.parent_frn;
    // A sound chain of parents has fewer steps than there are records, so the guard ends a climb
    // that would otherwise go round a ring of parents for ever.
    for (size_t guard = 0; up != ROOT_FRN && guard <= index.records.size(); ++guard) {
      const IndexRecord* p = index.find(up);
      if (!p) {
        // The entry stays in the table under a marked path, so a missing parent shows up as a
        // difference and does not hide the row.
        path = "<broken>/" + path;
        break;
      }
      // find gives a pointer into records; its distance from the start is the index that name()
      // takes.
      path = std::string(index.name(static_cast<uint32_t>(p - index.records.data()))) + "/" + path;
      up = p->parent_frn;
    }
    std::ostringstream row;
    row << (r.is_dir ? "folder" : "file") << " size " << r.size << " on disk " << r.alloc_size << " written "
        << r.mtime_ms;
    rows[path] = row.str();
  }
  std::string out;
  for (const auto& [path, row] : rows) out += path + "\t" + row + "\n";
  return out;
}

namespace {

// path -> the rest of its row.
std::map<std::string, std::string> by_path(const std::string& rows) {
  std::map<std::string, std::string> out;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) {
    // Split at the last tab, because a name may hold tabs while the rest of the row has none. A
    // line without a tab, as a newline inside a name leaves behind, becomes a path with an empty
    // row.
    const size_t tab = line.rfind('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

}  // namespace

bool print_row_differences(const std::string& live, const std::string& fresh) {
  const std::map<std::string, std::string> a = by_path(live), b = by_path(fresh);
  size_t shown = 0;
  const auto show = [&](const std::string& text) {
    // Counts every difference but prints only the first 20, so the answer and the closing summary
    // do not depend on the print limit.
    if (shown++ < 20) std::fprintf(stderr, "%s\n", text.c_str());
  };
  for (const auto& [path, row] : b) {
    auto it = a.find(path);
    if (it == a.end()) show("missing live: " + path);
    else if (it->second != row) show("differs: " + path + " live(" + it->second + ") fresh(" + row + ")");
  }
  for (const auto& [path, row] : a) {
    if (!b.contains(path)) show("only live: " + path);
  }
  if (shown) std::fprintf(stderr, "%zu entries live, %zu fresh\n", a.size(), b.size());
  return shown != 0;
}

namespace {

// Every folder and file below `root` as it is now.
void list_tree(const std::string& root, std::vector<std::string>& dirs, std::vector<std::string>& files) {
  // The root always comes first, so dirs is never empty and a pick from it always finds something.
  dirs.assign(1, root);
  files.clear();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    // Does not follow links, so a symbolic link lands in neither list.
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st)) dirs.push_back(it->path().string());
    else if (fs::is_regular_file(st)) files.push_back(it->path().string());
  }
}

}  // namespace

void random_changes(const std::string& root, int count, uint32_t seed) {
  // A seed repeats the draws, but they index lists in the order the file system gave them, so the
  // same seed may pick other paths on another file system.
  std::mt19937 rng(seed);
  std::vector<std::string> dirs, files;
  std::vector<std::string> linked;  // names given to files that have another name
  list_tree(root, dirs, files);
  // The list must not be empty, or size() - 1 would wrap round. Picks from files and linked are
  // made only after a check for that.
  const auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  const std::string data(40000, 'x');
  std::error_code ec;
  // Writes through a name: more, cut short, or the same size again (a new
  // time and the same size).
  const auto write_through = [&](const std::string& path) {
    // For a name that has gone, appending makes a new file if its folder still stands, truncate
    // fails, and the overwrite is skipped by its lstat check.
    switch (rng() % 3) {
      case 0: std::ofstream(path, std::ios::app) << data.substr(0, rng() % 9000); break;
      case 1: (void)::truncate(path.c_str(), static_cast<off_t>(rng() % 5000)); break;
      default: {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        std::ofstream(path, std::ios::trunc) << std::string(static_cast<size_t>(st.st_size), 'w');
      }
    }
  };
  for (int op = 0; op < count; ++op) {
    // Read at op 0, 400, 800 and so on. Paths go stale in between, so the changes below ignore
    // failures.
    if (op % 400 == 0) list_tree(root, dirs, files);
    // The branches form a ladder over 0 to 99, and one whose extra condition fails passes its
    // share on: with linked empty, kind 30 skips both branches for linked names and renames a
    // file.
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
    // 2% of the new names are not UTF-8.
    const std::string fresh = "n" + std::to_string(op) + (chance(2) ? "\xff\xe9" : "");
    if (kind < 20 || files.empty()) {  // create
      std::ofstream(pick(dirs) + "/" + fresh) << data.substr(0, rng() % 20000);
      continue;
    }
    if (kind < 27) {  // write more, cut short or overwrite keeping the size
      write_through(pick(files));
    } else if (kind < 33 && !linked.empty()) {  // write through one name of a file with others
      write_through(pick(linked));
    } else if (kind < 36 && !linked.empty()) {
      // Move a folder on the path of a name of a file with others, then
      // write through its new path.
      const std::string name = pick(linked);
      const std::string folder = name.substr(0, name.rfind('/'));
      const std::string to = pick(dirs);
      // A folder cannot move below itself. The slash belongs to the compared prefix: "/r/a" may
      // not go into "/r/a/b" but may go into "/r/ab". The rename runs last, and the comma makes
      // its error code the final condition.
      if (folder != root && to.compare(0, folder.size() + 1, folder + "/") != 0 && to != folder &&
          (fs::rename(folder, to + "/" + fresh, ec), !ec)) {
        // With name "/r/a/f", folder "/r/a", target "/r/b" and fresh "n7", this gives "/r/b/n7/f".
        const std::string moved = to + "/" + fresh + name.substr(folder.size());
        write_through(moved);
        linked.push_back(moved);
      }
    } else if (kind < 42) {  // rename a file across folders
      fs::rename(pick(files), pick(dirs) + "/" + fresh, ec);
    } else if (kind < 48 && dirs.size() > 1) {  // rename or move a folder (never below itself)
      const std::string from = pick(dirs);
      const std::string to = pick(dirs);
      if (from != root && to.compare(0, from.size() + 1, from + "/") != 0 && to != from) {
        fs::rename(from, to + "/" + fresh, ec);
      }
    } else if (kind < 55) {  // mkdir
      fs::create_directory(pick(dirs) + "/" + fresh, ec);
    } else if (kind < 58) {  // mkdir -p 5 to 50 deep, files on the way
      std::string p = pick(dirs) + "/" + fresh;
      const int depth = 5 + static_cast<int>(rng() % 46);
      for (int d = 0; d < depth; ++d) p += "/d";
      fs::create_directories(p, ec);
      std::ofstream(p + "/leaf") << "deep";
      std::string up = p;
      // d rises by 7 while up climbs one folder, so a depth of 20 writes "f" into the lowest three
      // folders (d = 0, 7, 14).
      for (int d = 0; d < depth; d += 7, up = up.substr(0, up.rfind('/'))) std::ofstream(up + "/f") << d;
      // Added at once, so later changes can pick the deep folder before the next listing.
      dirs.push_back(p);
    } else if (kind < 60 && dirs.size() > 1) {  // delete a subtree
      const std::string& d = pick(dirs);
      // The root is spared, since all later changes are made below it.
      if (d != root) fs::remove_all(d, ec);
    } else if (kind < 68) {  // delete a file
      fs::remove(pick(files), ec);
    } else if (kind < 73) {  // chmod
      (void)::chmod(pick(files).c_str(), 0600 + (rng() % 0100));
    } else if (kind < 79) {  // symbolic link, to a file or a folder
      // A link to a folder counts as a folder in a scan; one whose target
      // folder goes away later raises no event of its own, so folder links
      // here point at targets that stay folders (".", "..").
      const std::string target = kind % 2 ? pick(files) : (kind % 4 ? "." : "..");
      (void)::symlink(target.c_str(), (pick(dirs) + "/" + fresh).c_str());
    } else if (kind < 88) {  // hard link
      const std::string from = pick(files);
      const std::string to = pick(dirs) + "/" + fresh;
      // Names are noted only when the link was made, and both of them, since either now reaches
      // the shared file.
      if (::link(from.c_str(), to.c_str()) == 0) {
        linked.push_back(from);
        linked.push_back(to);
      }
    } else if (kind < 94) {  // write more
      std::ofstream(pick(files), std::ios::app) << data.substr(0, rng() % 9000);
    } else {  // truncate
      (void)::truncate(pick(files).c_str(), static_cast<off_t>(rng() % 5000));
    }
    // At 401 names the oldest 200 go and 201 stay, so picks lean towards files linked recently.
    if (linked.size() > 400) linked.erase(linked.begin(), linked.begin() + 200);
  }
}

std::vector<RandomRun> random_change_runs(size_t quick) {
  constexpr uint32_t FIRST_SEED = 20261217;
  // A single named seed wins over a number of runs; a variable that is set but empty counts as not
  // set.
  if (const char* one = std::getenv("VORLISK_FEED_SEED"); one && *one) {
    return {{static_cast<uint32_t>(std::strtoul(one, nullptr, 10)), 10'000}};
  }
  size_t count = quick;
  int changes = 3'000;
  if (const char* asked = std::getenv("VORLISK_FEED_SEEDS"); asked && *asked) {
    count = static_cast<size_t>(std::strtoul(asked, nullptr, 10));
    changes = 10'000;
  }
  std::vector<RandomRun> runs;
  // Seeds lie 7919 apart: run 0 has 20261217 and run 1 has 20269136. A run keeps its seed however
  // many are asked for.
  for (size_t i = 0; i < count; ++i) runs.push_back({FIRST_SEED + static_cast<uint32_t>(i) * 7919u, changes});
  return runs;
}

namespace {

// A fresh btrfs image in `scratch`, its new subvolume "sv" alone mounted on
// `dir` (the whole file system is mounted there first to make it).
std::string mount_btrfs_subvolume(const std::string& dir, const std::string& scratch) {
  if (std::string why = btrfs_tools_missing(); !why.empty()) return why;
  const std::string empty = scratch + "/empty", image = scratch + "/fs.img";
  std::error_code ec;
  fs::create_directories(empty, ec);
  if (std::string why = make_btrfs_image(empty, image, 512); !why.empty()) return why;
  const std::string mount = find_tool("mount"), btrfs = find_tool("btrfs");
  if (mount.empty() || btrfs.empty()) return "mount or btrfs is not installed";
  Result<ProgramOutcome> ran = run_program_captured(mount, {"-o", "loop", image, dir});
  if (!ran) return ran.error();
  if (ran->exit_code != 0) return "no loop device here: " + ran->output;
  ran = run_program_captured(btrfs, {"-q", "subvolume", "create", dir + "/sv"});
  if (!ran || ran->exit_code != 0) return "the subvolume could not be made";
  // The whole file system has to leave the folder first, or the subvolume would be mounted on top
  // of it and leave two mounts there.
  if (::umount(dir.c_str()) != 0) return "the whole file system could not be unmounted";
  ran = run_program_captured(mount, {"-o", "loop,subvol=sv", image, dir});
  if (!ran) return ran.error();
  if (ran->exit_code != 0) return "the subvolume could not be mounted: " + ran->output;
  // Set after mounting, because the mode must go to the root of the mounted file system and not to
  // the folder it covers.
  if (::chmod(dir.c_str(), 0755) != 0) return "the mounted folder's mode could not be set";
  return "";
}

}  // namespace

std::string mount_scratch(const std::string& kind, const std::string& dir, const std::string& scratch) {
  if (kind == SCRATCH_TMPFS) {
    // Needs no image and takes its mode as a mount option, so scratch stays unused and no chmod
    // follows.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) return "tmpfs could not be mounted";
    return "";
  }
  if (kind == SCRATCH_BTRFS_SUBVOL) return mount_btrfs_subvolume(dir, scratch);
  if (kind != SCRATCH_EXT4) return "no scratch file system " + kind;
  if (std::string why = ext4_tools_missing(); !why.empty()) return why;
  const std::string empty = scratch + "/empty", image = scratch + "/fs.img";
  std::error_code ec;
  fs::create_directories(empty, ec);
  if (std::string why = make_ext4_image(empty, image, 512, {"-t", "ext4"}); !why.empty()) return why;
  // mount sets the loop device to free itself when the mount goes.
  const std::string mount = find_tool("mount");
  if (mount.empty()) return "mount is not installed";
  Result<ProgramOutcome> ran = run_program_captured(mount, {"-o", "loop", image, dir});
  if (!ran) return ran.error();
  if (ran->exit_code != 0) return "no loop device here: " + ran->output;
  if (::chmod(dir.c_str(), 0755) != 0) return "the mounted folder's mode could not be set";
  return "";
}

}  // namespace vorlisk::testing
