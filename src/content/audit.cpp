// The plan: one pass over the chosen volume's records per depth of the walk
// (membership in hash sets of Frns), then one pass over every record of every
// volume for the candidates, where only non-empty live files of a wanted size
// build a key. The job: workers take items by one atomic counter, hash through a
// cache shared by the job (a copy shared by several files is read once; failures
// are cached too), and append to four lists under their own locks.
#include "content/audit.h"

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/path_check.h"
#include "common/path_style.h"
#include "content/content_scan.h"
#include "content/file_hash.h"
#include "index/marks.h"
#include "json/json_writer.h"
#include "platform/dir_listing.h"
#include "platform/file_access.h"
#include "platform/platform_info.h"
#include "platform/process_control.h"
#include "text/text.h"

namespace vorlisk {
namespace {

std::string_view trim_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return path;
}

// The name by which the copies of a file are looked for (lower-cased): a
// drive's name holds its "\" as DRIVE_NAME_BACKSLASH, a copy on this machine's
// file system holds "\" itself, so both are looked for with "\". `scratch`
// holds the name when it is rewritten.
std::string_view copy_name(std::string_view lower_name, std::string& scratch) {
  if (lower_name.find(DRIVE_NAME_BACKSLASH_UTF8) == std::string_view::npos) return lower_name;
  scratch = drive_name_with_backslashes(lower_name);
  return scratch;
}

struct WantedKey {
  std::string_view name;
  uint64_t size;
  bool operator==(const WantedKey&) const = default;
};
struct WantedKeyHash {
  size_t operator()(const WantedKey& k) const {
    return std::hash<std::string_view>()(k.name) ^ (k.size * 0x9E3779B97F4A7C15ull);
  }
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    return std::hash<uint64_t>()(id.inode) ^ (id.device * 0x9E3779B97F4A7C15ull);
  }
};

// Whether the final name of `path` begins with ".".
bool is_dotfile(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return path.substr(cut == std::string_view::npos ? 0 : cut + 1).starts_with('.');
}

// Whether `path` is one of `collected` or lies inside one.
bool in_collected(std::string_view path, std::span<const std::string> collected) {
  for (const std::string& c : collected) {
    const std::string_view item = trim_trailing_separators(c);
    if (!item.empty() && audit_root_matches(item, path)) return true;
  }
  return false;
}

struct WalkEntry {
  std::string_view name;
  Frn frn;
  uint64_t size;
  int64_t mtime_ms;
};

// The job's shared state.
struct AuditJob {
  AuditJob(const AuditPlan& p, const std::atomic<bool>& c, const AuditProgress& pr, const Platform& pl)
      : plan(p), cancel(c), progress(pr), platform(pl) {}

  const AuditPlan& plan;
  const std::atomic<bool>& cancel;
  const AuditProgress& progress;
  const Platform& platform;

  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> covered{0};
  std::atomic<uint64_t> damaged_covered{0};
  std::mutex unique_lock, mismatched_lock, lost_lock, changed_lock, copy_gone_lock, safe_lock;
  std::vector<std::string> unique, mismatched, lost, changed, copy_gone;
  std::vector<std::pair<std::string, uint64_t>> safe_paths;
  uint64_t left_out = 0;

  // One entry per path asked for: the first asker hashes, any other waits for
  // its result, so a copy shared by several files is read once even when two
  // workers reach it together.
  std::mutex cache_lock;
  std::unordered_map<std::string, std::shared_future<Result<std::string>>> cache;

  std::mutex failure_lock;
  std::string failure;

  Result<std::string> hash(const std::string& path) { return hash_file(platform.files(), path); }

  Result<std::string> cached_hash(const std::string& path) {
    std::promise<Result<std::string>> mine;
    std::shared_future<Result<std::string>> pending;
    {
      std::lock_guard lock(cache_lock);
      if (auto it = cache.find(path); it != cache.end()) {
        pending = it->second;
      } else {
        cache.emplace(path, mine.get_future().share());
      }
    }
    if (pending.valid()) return pending.get();
    try {
      Result<std::string> result = hash(path);
      mine.set_value(result);
      return result;
    } catch (...) {
      mine.set_exception(std::current_exception());
      throw;
    }
  }

  void append(std::mutex& lock, std::vector<std::string>& list, const std::string& path) {
    std::lock_guard guard(lock);
    list.push_back(path);
  }
  void safe(const AuditItem& item, std::atomic<uint64_t>& counter) {
    counter.fetch_add(1);
    std::lock_guard guard(safe_lock);
    if (plan.ignore_dotfiles && is_dotfile(item.path)) {
      ++left_out;
      return;
    }
    safe_paths.emplace_back(item.path, item.size);
  }

  // Filled before any item is judged: the identity of every audited file (none
  // where it could not be read) and the set of them all; per folder what its
  // listing now shows beyond the index; per item whether it changed since.
  std::vector<std::optional<FileIdentity>> identities;
  std::unordered_set<FileIdentity, FileIdentityHash> audited;
  struct FolderNow {
    bool unscanned = false;             // not listed at the scan or not listable now
    std::vector<std::string> new_files;    // full paths
    std::vector<uint64_t> new_sizes;
    std::vector<std::string> new_folders;  // full paths
  };
  std::vector<FolderNow> folders_now;       // per plan.folders entry
  std::vector<char> item_changed;           // per plan.items entry
  std::mutex links_lock;
  std::unordered_set<std::string> linked_folders;  // entries that are links to folders, never entered

  Result<FileIdentity> identity_of(const std::string& path) {
    return platform.files().read_file_identity(path);
  }

  // The listed copies that are none of the audited files.
  std::vector<const std::string*> other_copies(const std::vector<std::string>* copies) {
    std::vector<const std::string*> out;
    if (!copies) return out;
    for (const std::string& copy : *copies) {
      if (!audited.empty()) {
        Result<FileIdentity> theirs = identity_of(copy);
        if (theirs.ok() && audited.count(*theirs)) continue;
      }
      out.push_back(&copy);
    }
    return out;
  }

  // DamagedCovered when one copy hashes, else Lost.
  void without_own_content(const AuditItem& item, const std::vector<const std::string*>& copies) {
    for (const std::string* copy : copies) {
      if (cached_hash(*copy).ok()) {
        safe(item, damaged_covered);
        return;
      }
    }
    append(lost_lock, lost, item.path);
  }

  // A file that was empty at scan time is covered while it is still empty; one
  // written since has content that no copy is known for.
  void judge_empty(const AuditItem& item) {
    Result<uint64_t> now = make_error("");
    if (auto own = platform.files().read_own_size_and_time(item.path); own.ok()) {
      now = own->size;
    }
    if (!now.ok()) {
      append(lost_lock, lost, item.path);
    } else if (*now == 0) {
      safe(item, covered);
    } else {
      append(unique_lock, unique, item.path);
    }
  }

  void judge(const AuditItem& item) {
    if (item.size == 0) {
      judge_empty(item);
      return;
    }
    auto key = std::make_pair(item.name, item.size);
    auto found = plan.candidates.find(key);
    const std::vector<std::string>* listed = found == plan.candidates.end() ? nullptr : &found->second;
    auto attributes = platform.files().read_file_attributes(item.path);
    const bool online_only = attributes.ok() && (*attributes & ONLINE_ONLY_ATTRIBUTES) != 0;
    std::vector<const std::string*> copies = other_copies(listed);
    if (online_only) {
      without_own_content(item, copies);
      return;
    }
    if (copies.empty()) {
      append(unique_lock, unique, item.path);
      return;
    }
    Result<std::string> own = cached_hash(item.path);
    if (!own.ok()) {
      without_own_content(item, copies);
      return;
    }
    bool one_read = false;
    for (const std::string* copy : copies) {
      Result<std::string> theirs = cached_hash(*copy);
      one_read = one_read || theirs.ok();
      if (theirs.ok() && *theirs == *own) {
        safe(item, covered);
        return;
      }
    }
    // Content that differs is a mismatch; a copy that cannot be read (gone
    // since the scan, a drive's file deleted) is no copy at all.
    if (one_read) {
      append(mismatched_lock, mismatched, item.path);
    } else {
      append(copy_gone_lock, copy_gone, item.path);
    }
  }

  // Lists one folder now and holds the listing against what the index holds.
  void compare_folder(size_t f) {
    const AuditFolder& folder = plan.folders[f];
    FolderNow& now = folders_now[f];
    if (folder.unreadable) {
      now.unscanned = true;
      return;
    }
    if (!platform.files().folder_listable(folder.path)) {
      now.unscanned = true;
      return;
    }
    if (!is_system_path(folder.path)) return;  // a drive's folder: its index lists them all
    std::unordered_map<std::string_view, size_t> files;
    for (const auto& [name, item] : folder.files) files.emplace(name, item);
    std::unordered_set<std::string_view> subfolders(folder.folders.begin(), folder.folders.end());
    auto joined = [&](const std::string& name) {
      std::string path = folder.path;
      if (path.back() != '/') path.push_back('/');
      return path + name;
    };
    std::vector<std::string> links;
    auto sink = [&](const DirEntryView& e) {
      const std::string name = from_system_bytes(e.name);
      if (e.is_dir) {
        if (e.is_reparse) {
          links.push_back(joined(name));
        } else if (!subfolders.count(name)) {
          now.new_folders.push_back(joined(name));
        }
        return;
      }
      auto known = files.find(name);
      if (known == files.end()) {
        now.new_files.push_back(joined(name));
        now.new_sizes.push_back(e.size);
        return;
      }
      if (known->second == NO_AUDIT_ITEM) return;
      const AuditItem& item = plan.items[known->second];
      // A file empty at the scan is judged by its size now (judge_empty).
      if (item.size != 0 && (item.size != e.size || item.mtime_ms != e.mtime_ms)) item_changed[known->second] = 1;
    };
    // The audited folder itself may be reached through a link, as a location's root may.
    const uint32_t error = platform.files().folders().list_at(FolderPlace{folder.path}, /*follow_link=*/f == 0, sink, nullptr);
    if (error != 0) {
      now = FolderNow{};
      now.unscanned = true;
    }
    if (!links.empty()) {
      std::lock_guard guard(links_lock);
      linked_folders.insert(links.begin(), links.end());
    }
  }

  // First phase: the identities of the items and the folders' listings, shared
  // out by one counter over both lists.
  std::atomic<uint64_t> next_probe{0};
  void probe() {
    BackgroundScope background(platform.processes());
    const uint64_t items = plan.items.size();
    const uint64_t total = items + plan.folders.size();
    while (!cancel.load()) {
      uint64_t i = next_probe.fetch_add(1);
      if (i >= total) break;
      if (i < items) {
        if (Result<FileIdentity> id = identity_of(plan.items[i].path); id.ok()) identities[i] = *id;
      } else {
        compare_folder(static_cast<size_t>(i - items));
      }
    }
  }

  void work() {
    BackgroundScope background(platform.processes());
    const uint64_t total = plan.items.size();
    while (!cancel.load()) {
      uint64_t i = next.fetch_add(1);
      if (i >= total) break;
      if (item_changed[i]) {
        append(changed_lock, changed, plan.items[i].path);
      } else {
        judge(plan.items[i]);
      }
      uint64_t n = done.fetch_add(1) + 1;
      if ((n % 10 == 0 || n == plan.total) && progress) progress(n, plan.total);
    }
  }
};

}  // namespace

bool audit_root_matches(std::string_view root, std::string_view path) {
  if (root.empty() || root.size() > path.size()) return false;
  // Names under a POSIX root are bytes: compared exactly, and "\" in them is no separator.
  const PathStyle style = PathStyle::of_root(root);
  const std::string_view head = path.substr(0, root.size());
  if (style.is_posix() ? head != root : !ascii_iequals(root, head)) return false;
  if (root.size() == path.size()) return true;
  return style.is_separator(root.back()) || style.is_separator(path[root.size()]);
}

Result<AuditPlan> plan_folder_audit(std::span<const AuditSource> sources, std::string_view path, bool ignore_dotfiles,
                                    std::span<const std::string> collected) {
  const std::string_view trimmed = trim_trailing_separators(path);
  const AuditSource* chosen = nullptr;
  for (const AuditSource& s : sources) {
    if (!trimmed.empty() && audit_root_matches(s.index->root, trimmed)) {
      chosen = &s;
      break;
    }
  }
  if (!chosen) return make_error("that folder isn't in any scanned location");
  const VolumeIndex& volume = *chosen->index;
  std::optional<Frn> start = find_path_frn(volume, trimmed);
  if (!start) return make_error("folder not found in the index — rescan the location");

  std::unordered_set<Frn> visited{*start};
  std::unordered_set<Frn> frontier{*start};
  std::unordered_set<Frn> next_frontier;
  std::vector<WalkEntry> walk;
  std::deque<std::string> rewritten_names;  // the walk's names that copy_name rewrote
  std::string scratch;
  // The folders (a path that names a file has none), with what the index holds
  // directly in each; `folder_at` finds a folder's place by its Frn.
  std::vector<Frn> folders;
  std::vector<AuditFolder> folder_contents;
  std::unordered_map<Frn, size_t> folder_at;
  const uint32_t* start_record = volume.by_frn.find(*start);
  if (*start == ROOT_FRN || (start_record && volume.records[*start_record].is_dir)) {
    folder_at.emplace(*start, folders.size());
    folders.push_back(*start);
    AuditFolder& top = folder_contents.emplace_back();
    top.unreadable = start_record && volume.records[*start_record].unreadable;
  } else if (start_record) {
    // A file: the audit of that one file.
    frontier.clear();
    walk.push_back(WalkEntry{std::string_view(), *start, volume.records[*start_record].size,
                             volume.records[*start_record].mtime_ms});
    std::string_view name = copy_name(volume.lower_name(*start_record), scratch);
    if (name.data() == scratch.data()) name = rewritten_names.emplace_back(scratch);
    walk.back().name = name;
  }
  const uint32_t count = volume.record_count();
  while (!frontier.empty()) {
    for (uint32_t r = 0; r < count; ++r) {
      const IndexRecord& rec = volume.records[r];
      if (rec.deleted || !frontier.count(rec.parent_frn)) continue;
      if (!visited.insert(rec.frn).second) continue;
      AuditFolder* parent = nullptr;
      if (auto at = folder_at.find(rec.parent_frn); at != folder_at.end()) parent = &folder_contents[at->second];
      if (rec.is_dir) {
        next_frontier.insert(rec.frn);
        if (parent) parent->folders.emplace_back(volume.name(r));
        folder_at.emplace(rec.frn, folders.size());
        folders.push_back(rec.frn);
        folder_contents.emplace_back().unreadable = rec.unreadable;
        continue;
      }
      if (parent) parent->files.emplace_back(volume.name(r), walk.size());
      std::string_view name = copy_name(volume.lower_name(r), scratch);
      if (name.data() == scratch.data()) name = rewritten_names.emplace_back(scratch);
      walk.push_back(WalkEntry{name, rec.frn, rec.size, rec.mtime_ms});
    }
    frontier.swap(next_frontier);
    next_frontier.clear();
  }
  if (walk.size() > AUDIT_MAX_FILES)
    return make_error(std::to_string(walk.size()) + " files is too many for one audit — audit subfolders instead");

  AuditPlan plan;
  plan.ignore_dotfiles = ignore_dotfiles;
  // The wanted keys point into the chosen index (the lock keeps it alive) or
  // into the rewritten names.
  std::unordered_set<WantedKey, WantedKeyHash> wanted;
  for (const WalkEntry& w : walk) wanted.insert(WantedKey{w.name, w.size});
  for (const AuditSource& s : sources) {
    if (wanted.empty()) break;
    const VolumeIndex& index = *s.index;
    const bool own_volume = &s == chosen;
    const uint32_t n = index.record_count();
    for (uint32_t r = 0; r < n; ++r) {
      const IndexRecord& rec = index.records[r];
      if (rec.deleted || rec.is_dir || rec.size == 0) continue;
      if (own_volume && visited.count(rec.frn)) continue;
      const std::string_view name = copy_name(index.lower_name(r), scratch);
      if (!wanted.count(WantedKey{name, rec.size})) continue;
      auto key = std::make_pair(std::string(name), rec.size);
      if (auto full = plan.candidates.find(key); full != plan.candidates.end() && full->second.size() >= AUDIT_MAX_COPIES)
        continue;
      std::string path = record_path(index, rec.frn);
      if (in_a_trash(path) || in_collected(path, collected)) continue;
      plan.candidates[std::move(key)].push_back(std::move(path));
    }
  }

  plan.items.reserve(walk.size());
  for (const WalkEntry& w : walk) {
    plan.items.push_back(AuditItem{record_path(volume, w.frn), std::string(w.name), w.size, w.mtime_ms});
    plan.total_bytes += w.size;
  }
  plan.total = plan.items.size();
  for (size_t f = 0; f < folders.size(); ++f) folder_contents[f].path = record_path(volume, folders[f]);
  plan.folders = std::move(folder_contents);
  return plan;
}

Result<AuditReport> audit_worker_pool(const AuditPlan& plan, const std::atomic<bool>& cancel,
                                      const AuditProgress& progress, const Platform& platform,
                                      const AuditOptions& options) {
  AuditJob job(plan, cancel, progress, platform);
  job.identities.resize(plan.items.size());
  job.folders_now.resize(plan.folders.size());
  job.item_changed.assign(plan.items.size(), 0);
  const unsigned count = options.workers != 0 ? options.workers : content_worker_count(logical_processor_count());
  // Runs `phase` on `count` threads and waits for them; the first failure.
  auto run_phase = [&](void (AuditJob::*phase)()) -> Status {
    std::vector<std::thread> threads;
    std::string start_failure;
    try {
      for (unsigned w = 0; w < count; ++w) {
        threads.emplace_back([&job, phase] {
          try {
            (job.*phase)();
          } catch (const std::exception& e) {
            std::lock_guard lock(job.failure_lock);
            if (job.failure.empty()) job.failure = e.what();
            // The others stop at their next item.
            job.next_probe.store(UINT64_MAX / 2);
            job.next.store(UINT64_MAX / 2);
          }
        });
      }
    } catch (const std::system_error& e) {
      start_failure = e.what();
      job.next_probe.store(UINT64_MAX / 2);
      job.next.store(UINT64_MAX / 2);
    }
    for (auto& t : threads) t.join();
    if (!start_failure.empty()) return make_error(start_failure);
    if (!job.failure.empty()) return make_error(job.failure);
    return {};
  };
  if (Status probed = run_phase(&AuditJob::probe); !probed.ok()) return std::move(probed).take_error();
  for (const auto& id : job.identities)
    if (id) job.audited.insert(*id);
  job.audited.insert(plan.set_identities.begin(), plan.set_identities.end());
  if (Status judged = run_phase(&AuditJob::work); !judged.ok()) return std::move(judged).take_error();

  AuditReport report;
  report.total = plan.total;
  report.total_bytes = plan.total_bytes;
  report.covered = job.covered.load();
  report.damaged_covered = job.damaged_covered.load();
  report.unique = std::move(job.unique);
  report.mismatched = std::move(job.mismatched);
  report.lost = std::move(job.lost);
  report.copy_gone = std::move(job.copy_gone);
  report.safe_paths = std::move(job.safe_paths);
  report.left_out = job.left_out;
  report.changed = std::move(job.changed);
  // What the listings showed beyond the index. A link to a folder is a record
  // of its own that no scan enters: deleting the folder removes the link only.
  for (size_t f = 0; f < plan.folders.size(); ++f) {
    const AuditJob::FolderNow& now = job.folders_now[f];
    if (job.linked_folders.count(plan.folders[f].path)) continue;
    if (now.unscanned) report.unscanned.push_back(plan.folders[f].path);
    for (size_t n = 0; n < now.new_files.size(); ++n) {
      report.changed.push_back(now.new_files[n]);
      ++report.total;
      report.total_bytes += now.new_sizes[n];
    }
    report.unscanned.insert(report.unscanned.end(), now.new_folders.begin(), now.new_folders.end());
  }
  return report;
}

std::string audit_report_json(const AuditReport& report) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u64_field(obj, "total", report.total);
  write_u64_field(obj, "total_bytes", report.total_bytes);
  write_u64_field(obj, "covered", report.covered);
  write_u64_field(obj, "damaged_covered", report.damaged_covered);
  write_string_list_field(obj, "unique", report.unique);
  write_string_list_field(obj, "mismatched", report.mismatched);
  write_string_list_field(obj, "lost", report.lost);
  write_string_list_field(obj, "copy_gone", report.copy_gone);
  write_string_list_field(obj, "changed", report.changed);
  write_string_list_field(obj, "unscanned", report.unscanned);
  std::string& buf = write_field_key(obj, "safe_paths");
  JsonArrayWriter pairs(buf);
  for (const auto& [path, bytes] : report.safe_paths) {
    pairs.next();
    buf.push_back('[');
    append_json_string(buf, path);
    buf.push_back(',');
    append_u64(buf, bytes);
    buf.push_back(']');
  }
  pairs.end();
  write_u64_field(obj, "left_out", report.left_out);
  write_f64_field(obj, "elapsed_ms", report.elapsed_ms);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
