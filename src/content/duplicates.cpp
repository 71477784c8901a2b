// One pass over the records collects (size, name hash, source, record) for every
// file that takes part; one sort brings equal sizes and hashes together, in the
// order the records were met. Within a run of equal keys, copies are split by
// their lower-cased names themselves, so a hash collision only costs a compare.
// Paths are built only for the listed copies of real groups; labels come from a
// cache of the folders that hold copies.
#include "content/duplicates.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/path_style.h"
#include "json/json_writer.h"
#include "text/hash.h"
#include "text/text.h"

namespace vorlisk {
namespace {

struct Candidate {
  uint64_t size;
  uint64_t hash;
  uint32_t source;  // position in the source list
  uint32_t record;

  bool operator<(const Candidate& o) const {
    if (size != o.size) return size < o.size;
    if (hash != o.hash) return hash < o.hash;
    if (source != o.source) return source < o.source;
    return record < o.record;
  }
};

bool same_key(const Candidate& a, const Candidate& b) { return a.size == b.size && a.hash == b.hash; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A group with a managed copy keeps that copy and frees every unmanaged one;
// otherwise one unmanaged copy stays. Saturating: sizes come from volumes.
uint64_t reclaimable_bytes(uint64_t size, uint64_t managed, uint64_t unmanaged) {
  const uint64_t surplus = managed > 0 ? unmanaged : (unmanaged > 0 ? unmanaged - 1 : 0);
  uint64_t bytes;
  return __builtin_mul_overflow(size, surplus, &bytes) ? UINT64_MAX : bytes;
}

// The label a file takes from its own name when no folder above it decides one
// (nothing follows the name, so "steamapps" is plain "Steam").
std::optional<std::string> name_label(std::string_view name) {
  if (ascii_iequals(name, "steamapps")) return std::string("Steam");
  if (ascii_iequals(name, "gog galaxy")) return std::string("GOG Galaxy");
  if (ascii_iequals(name, "epic games")) return std::string("Epic Games");
  if (ascii_iequals(name, "windowsapps")) return std::string("Microsoft Store");
  return std::nullopt;
}

// What the copies in one folder share: the folder's path and the label that its
// components decide for anything inside it. Copies of a group sit in many
// folders, but folders repeat across groups; each is worked out once.
struct FolderFacts {
  std::string path;
  std::optional<std::string> label;
  // Whether a child's path is this path joined with its name: true unless the
  // folder's chain breaks (a missing parent or a cycle, which the child's own
  // chain may meet otherwise).
  bool joinable = true;
};

class FolderCache {
 public:
  const FolderFacts& of(uint32_t source, const VolumeIndex& index, Frn folder) {
    auto [it, fresh] = cache_.try_emplace(std::make_pair(source, folder));
    if (fresh) {
      FolderFacts& facts = it->second;
      facts.path = record_path(index, folder);
      const PathStyle style = PathStyle::of_root(index.root);
      // A placeholder component that matches no name stands for the child.
      facts.label = managed_app_label(style.joined(facts.path, "\x01"));
      thread_local std::vector<uint32_t> chain;
      facts.joinable = collect_path_chain(index, folder, chain);
    }
    return it->second;
  }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, Frn>& k) const { return std::hash<uint64_t>()(k.second ^ (uint64_t(k.first) << 48)); }
  };
  std::unordered_map<std::pair<uint32_t, Frn>, FolderFacts, KeyHash> cache_;
};

}  // namespace

std::optional<std::string> managed_app_label(std::string_view path) {
  const PathStyle style = PathStyle::of_root(path);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || style.is_separator(path[i])) {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (ascii_iequals(parts[i], "steamapps")) {
      if (i + 3 < parts.size() && ascii_iequals(parts[i + 1], "common"))
        return "Steam \xC2\xB7 " + std::string(parts[i + 2]);
      return std::string("Steam");
    }
    if (ascii_iequals(parts[i], "gog galaxy")) return std::string("GOG Galaxy");
    if (ascii_iequals(parts[i], "epic games")) return std::string("Epic Games");
    if (ascii_iequals(parts[i], "windowsapps")) return std::string("Microsoft Store");
  }
  return std::nullopt;
}

DuplicateReport collect_duplicate_groups(std::span<const DuplicateSource> sources, const DuplicateOptions& options) {
  DuplicateReport report;
  const uint64_t min_bytes = std::max<uint64_t>(options.min_bytes, 1);
  auto takes_part = [&](const IndexRecord& rec) {
    return !rec.is_dir && !rec.deleted && !rec.excluded && rec.size >= min_bytes &&
           (!rec.system || options.include_system);
  };
  // Counted first, so that the list is made once at its size instead of growing.
  size_t count_taken = 0;
  for (const DuplicateSource& source : sources)
    for (const IndexRecord& rec : source.index->records) count_taken += takes_part(rec);
  std::vector<Candidate> candidates;
  candidates.reserve(count_taken);
  for (uint32_t s = 0; s < sources.size(); ++s) {
    const VolumeIndex& index = *sources[s].index;
    const uint32_t count = index.record_count();
    for (uint32_t r = 0; r < count; ++r) {
      const IndexRecord& rec = index.records[r];
      if (!takes_part(rec)) continue;
      ++report.scanned;
      candidates.push_back(Candidate{rec.size, options.name_hash(index.lower_name(r)), s, r});
    }
  }
  std::sort(candidates.begin(), candidates.end());

  auto lower_name = [&](const Candidate& c) { return sources[c.source].index->lower_name(c.record); };
  std::vector<const Candidate*> members;
  std::vector<bool> taken;
  FolderCache folders;
  for (size_t run = 0; run < candidates.size();) {
    size_t end = run + 1;
    while (end < candidates.size() && same_key(candidates[run], candidates[end])) ++end;
    taken.assign(end - run, false);
    // Each untaken copy heads a group of the later copies with its very name.
    for (size_t head = run; end - run >= 2 && head < end; ++head) {
      if (taken[head - run]) continue;
      members.clear();
      members.push_back(&candidates[head]);
      const std::string_view name = lower_name(candidates[head]);
      for (size_t other = head + 1; other < end; ++other) {
        if (!taken[other - run] && lower_name(candidates[other]) == name) {
          taken[other - run] = true;
          members.push_back(&candidates[other]);
        }
      }
      if (members.size() < 2) continue;

      DuplicateGroup group;
      const VolumeIndex& first = *sources[members.front()->source].index;
      group.name = std::string(first.name(members.front()->record));
      group.size = members.front()->size;
      group.count = members.size();
      uint64_t managed = 0;
      uint64_t unmanaged = 0;
      for (const Candidate* m : members) {
        const VolumeIndex& index = *sources[m->source].index;
        const IndexRecord& rec = index.records[m->record];
        const FolderFacts& folder = folders.of(m->source, index, rec.parent_frn);
        const std::string_view name = index.name(m->record);
        std::optional<std::string> label = folder.label ? folder.label : name_label(name);
        (label ? managed : unmanaged) += 1;
        if (group.files.size() < DUPLICATE_MAX_FILES) {
          std::string path = folder.joinable ? PathStyle::of_root(index.root).joined(folder.path, name)
                                             : record_path(index, rec.frn);
          group.files.push_back(DuplicateFile{sources[m->source].vol, rec.frn, std::move(path), rec.mtime_ms,
                                              std::move(label)});
        }
      }
      group.reclaimable = reclaimable_bytes(group.size, managed, unmanaged);
      ++report.total_groups;
      report.total_reclaimable = saturating_add(report.total_reclaimable, group.reclaimable);
      report.groups.push_back(std::move(group));
    }
    run = end;
  }
  return report;
}

void drop_single_file_groups(DuplicateReport& report, const Platform& platform) {
  struct IdentityHash {
    size_t operator()(const FileIdentity& id) const { return std::hash<uint64_t>()(id.inode) ^ (id.device << 1); }
  };
  std::unordered_set<FileIdentity, IdentityHash> seen;
  std::vector<DuplicateGroup> kept;
  kept.reserve(report.groups.size());
  for (DuplicateGroup& group : report.groups) {
    // A group whose copies are not all listed keeps its counts.
    if (group.count != group.files.size()) {
      kept.push_back(std::move(group));
      continue;
    }
    seen.clear();
    uint64_t managed = 0;
    uint64_t unmanaged = 0;
    for (const DuplicateFile& f : group.files) {
      // A copy whose identity cannot be read counts as a file of its own; so
      // does a copy on a drive, whose $MFT lists every file once.
      const bool posix = PathStyle::of_root(f.path).is_posix();
      Result<FileIdentity> id = make_error("");
      if (posix) id = platform.read_file_identity(f.path);
      if (id.ok() && !seen.insert(*id).second) continue;
      (f.managed ? managed : unmanaged) += 1;
    }
    const uint64_t files = managed + unmanaged;
    const uint64_t reclaimable = files < 2 ? 0 : reclaimable_bytes(group.size, managed, unmanaged);
    // Fewer files never free more.
    report.total_reclaimable -= std::min(report.total_reclaimable, group.reclaimable - std::min(group.reclaimable, reclaimable));
    group.reclaimable = reclaimable;
    if (files < 2) {
      --report.total_groups;
      continue;
    }
    kept.push_back(std::move(group));
  }
  report.groups = std::move(kept);
}

void finish_duplicate_report(DuplicateReport& report) {
  std::stable_sort(report.groups.begin(), report.groups.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.reclaimable > b.reclaimable; });
  if (report.groups.size() > DUPLICATE_MAX_GROUPS) report.groups.resize(DUPLICATE_MAX_GROUPS);
}

DuplicateReport find_duplicate_groups(std::span<const DuplicateSource> sources, const DuplicateOptions& options) {
  DuplicateReport report = collect_duplicate_groups(sources, options);
  finish_duplicate_report(report);
  return report;
}

std::string duplicate_report_json(const DuplicateReport& report) {
  std::string out;
  JsonObjectWriter obj(out);
  std::string& buf = write_field_key(obj, "groups");
  JsonArrayWriter groups(buf);
  for (const DuplicateGroup& g : report.groups) {
    groups.next();
    JsonObjectWriter group(buf);
    write_string_field(group, "name", g.name);
    write_u64_field(group, "size", g.size);
    write_u64_field(group, "count", g.count);
    write_u64_field(group, "reclaimable", g.reclaimable);
    write_field_key(group, "files");
    JsonArrayWriter files(buf);
    for (const DuplicateFile& f : g.files) {
      files.next();
      JsonObjectWriter file(buf);
      write_u32_field(file, "vol", f.vol);
      write_u64_field(file, "frn", f.frn);
      write_string_field(file, "path", f.path);
      write_mtime_ms_field(file, f.mtime_ms);
      write_opt_string_field(file, "managed",
                             f.managed ? std::optional<std::string_view>(*f.managed) : std::nullopt);
      end_json_object(file);
    }
    files.end();
    end_json_object(group);
  }
  groups.end();
  write_u64_field(obj, "total_groups", report.total_groups);
  write_u64_field(obj, "total_reclaimable", report.total_reclaimable);
  write_u64_field(obj, "scanned", report.scanned);
  write_f64_field(obj, "elapsed_ms", report.elapsed_ms);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
