// One pass over the records collects (size, name hash, source, record) for every
// file that takes part, spread over buckets by a mix of size and hash, so that
// all copies of a key share a bucket; a table of each bucket's keys sets aside
// the keys met once (most of them), and sorting the rest brings equal sizes and
// hashes together, in the order the records were met. Within a run of equal
// keys, copies are split by their lower-cased names themselves, so a hash
// collision only costs a compare. Paths are built only for the listed copies of
// real groups; labels come from a cache of the folders that hold copies.
//
// Every step runs on several threads: the records in chunks, scattered into the
// buckets chunk after chunk, each bucket sorted and searched for groups on its
// own, and the groups put in the order of (size, hash, first copy) before they
// are built. That order is total, so the report is the one a single sorted
// pass would make.
#include "content/duplicates.h"

#include "index/marks.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "common/path_style.h"
#include "common/worker_start.h"
#include "index/frn_map.h"
#include "platform/file_access.h"
#include "platform/platform_info.h"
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

FolderFacts folder_facts(const VolumeIndex& index, Frn folder) {
  FolderFacts facts;
  thread_local std::vector<uint32_t> chain;
  facts.joinable = collect_path_chain(index, folder, chain);
  facts.path = chain_path(index, chain, facts.joinable);
  const PathStyle style = PathStyle::of_root(index.root);
  // A placeholder component that matches no name stands for the child.
  facts.label = managed_app_label(style.joined(facts.path, "\x01"));
  return facts;
}

}  // namespace

std::optional<std::string> managed_app_label(std::string_view path) {
  const PathStyle style = PathStyle::of_root(path);
  // Components start at 0 and after each separator, so one starts at every
  // position up to the path's size (an empty one after a final separator).
  auto component_at = [&](size_t from) {
    size_t end = from;
    while (end < path.size() && !style.is_separator(path[end])) ++end;
    return path.substr(from, end - from);
  };
  for (size_t from = 0; from <= path.size();) {
    const std::string_view part = component_at(from);
    const size_t next = from + part.size() + 1;
    from = next;
    // Only these lengths can name an application: most components skip the compares.
    if (part.size() < 9 || part.size() > 11) continue;
    if (ascii_iequals(part, "steamapps")) {
      if (next > path.size()) return std::string("Steam");
      const std::string_view common = component_at(next);
      const size_t game_at = next + common.size() + 1;
      if (game_at > path.size() || !ascii_iequals(common, "common")) return std::string("Steam");
      const std::string_view game = component_at(game_at);
      // The game folder and one more component.
      if (game_at + game.size() + 1 > path.size()) return std::string("Steam");
      return "Steam \xC2\xB7 " + std::string(game);
    }
    if (ascii_iequals(part, "gog galaxy")) return std::string("GOG Galaxy");
    if (ascii_iequals(part, "epic games")) return std::string("Epic Games");
    if (ascii_iequals(part, "windowsapps")) return std::string("Microsoft Store");
  }
  return std::nullopt;
}

namespace {

// Runs fn(task) once for each task of [0, count), on up to 8 threads.
template <class Fn>
void run_tasks(size_t count, Fn&& fn) {
  const size_t workers = std::min<size_t>({count, 8, std::max(1u, logical_processor_count())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(t);
  };
  if (workers <= 1) work();
  else run_on_workers(workers, work);
}

// Below this many records a source is one chunk, and all candidates one bucket.
constexpr size_t MIN_CHUNK_RECORDS = 1u << 16;
constexpr size_t CHUNKS_WANTED = 32;
// Buckets of a few thousand candidates each sort inside the cache.
constexpr unsigned BUCKET_BITS = 10;

// The candidates of `sources`, spread over buckets by their key: every copy of
// a key lands in one bucket, so each bucket is sorted (and searched for groups)
// on its own, with no rounds that merge the buckets.
struct CandidateBuckets {
  std::unique_ptr<Candidate[]> candidates;
  std::vector<size_t> starts;  // bucket b begins at starts[b] and ends before starts[b + 1] ...
  std::vector<size_t> shared;  // ... but only its first shared[b] candidates (of keys met twice or more) count, sorted
  size_t size() const { return starts.back(); }
  std::span<const Candidate> bucket(size_t b) const { return {candidates.get() + starts[b], shared[b]}; }
};

// Sets aside the keys met once in a bucket: most keys are, and they never make
// a group, so they need no sort. One table serves the buckets of one task.
class SharedKeys {
 public:
  // Moves the candidates whose key another candidate of `bucket` shares to its
  // front, in the order they were in, and answers how many they are.
  size_t keep(std::span<Candidate> bucket) {
    if (bucket.size() < 2) return 0;
    size_t capacity = 16;
    while (capacity < bucket.size() + bucket.size() / 2) capacity *= 2;
    // A slot is empty unless its stamp is this bucket's.
    if (table_.size() < capacity || ++stamp_ == 0) {
      table_.assign(std::max(capacity, table_.size()), Slot{0, 0, 0, 0});
      stamp_ = 1;
    }
    mask_ = capacity - 1;
    for (const Candidate& c : bucket) {
      Slot& slot = slot_of(c);
      slot.count = std::min<uint32_t>(slot.count + 1, 2);
    }
    size_t kept = 0;
    for (const Candidate& c : bucket) {
      if (slot_of(c).count == 2) bucket[kept++] = c;
    }
    return kept;
  }

 private:
  struct Slot {
    uint64_t size, hash;
    uint32_t stamp, count;
  };

  Slot& slot_of(const Candidate& c) {
    size_t i = static_cast<size_t>((c.hash ^ (c.size * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& slot = table_[i];
      if (slot.stamp != stamp_) {
        slot = Slot{c.size, c.hash, stamp_, 0};
        return slot;
      }
      if (slot.size == c.size && slot.hash == c.hash) return slot;
    }
  }

  std::vector<Slot> table_;
  uint32_t stamp_ = 0;
  size_t mask_ = 0;
};

// A mix of both key halves: the test hash that sends every name to one value
// still leaves the sizes to spread the candidates.
size_t bucket_of(const Candidate& c, unsigned bits) {
  if (bits == 0) return 0;
  const uint64_t mixed = (c.hash ^ (c.size * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(mixed >> (64 - bits));
}

CandidateBuckets bucketed_candidates(std::span<const DuplicateSource> sources, const DuplicateOptions& options) {
  const uint64_t min_bytes = std::max<uint64_t>(options.min_bytes, 1);
  struct Chunk {
    uint32_t source, first, last;
  };
  size_t total = 0;
  for (const DuplicateSource& source : sources) total += source.index->record_count();
  const size_t chunk_records = std::max(MIN_CHUNK_RECORDS, total / CHUNKS_WANTED + 1);
  std::vector<Chunk> chunks;
  for (uint32_t s = 0; s < sources.size(); ++s) {
    const uint32_t count = sources[s].index->record_count();
    for (uint64_t first = 0; first < count; first += chunk_records)
      chunks.push_back({s, static_cast<uint32_t>(first), static_cast<uint32_t>(std::min<uint64_t>(count, first + chunk_records))});
  }
  const unsigned bits = total < MIN_CHUNK_RECORDS ? 0 : BUCKET_BITS;
  const size_t buckets = size_t{1} << bits;
  // Each chunk's candidates in record order, and how many fall in each bucket.
  std::vector<std::vector<Candidate>> taken(chunks.size());
  std::vector<std::vector<size_t>> places(chunks.size(), std::vector<size_t>(buckets, 0));
  run_tasks(chunks.size(), [&](size_t t) {
    const Chunk& chunk = chunks[t];
    const VolumeIndex& index = *sources[chunk.source].index;
    std::vector<Candidate>& out = taken[t];
    out.reserve(chunk.last - chunk.first);
    for (uint32_t r = chunk.first; r < chunk.last; ++r) {
      const IndexRecord& rec = index.records[r];
      if (rec.is_dir || rec.deleted || rec.excluded || rec.size < min_bytes || (rec.system && !options.include_system))
        continue;
      out.push_back(Candidate{rec.size, options.name_hash(index.lower_name(r)), chunk.source, r});
      ++places[t][bucket_of(out.back(), bits)];
    }
  });
  // Bucket after bucket, and inside a bucket chunk after chunk: the counts
  // become the places where each chunk writes its first copy of that bucket.
  CandidateBuckets out;
  out.starts.resize(buckets + 1);
  size_t at = 0;
  for (size_t b = 0; b < buckets; ++b) {
    out.starts[b] = at;
    for (std::vector<size_t>& chunk_places : places) at += std::exchange(chunk_places[b], at);
  }
  out.starts[buckets] = at;
  // Left unset here: the chunks' threads touch its pages first as they fill it.
  out.candidates = std::make_unique_for_overwrite<Candidate[]>(at);
  run_tasks(chunks.size(), [&](size_t t) {
    for (const Candidate& c : taken[t]) out.candidates[places[t][bucket_of(c, bits)]++] = c;
    std::vector<Candidate>().swap(taken[t]);
  });
  out.shared.resize(buckets);
  const size_t stretches = std::min(buckets, CHUNKS_WANTED);
  run_tasks(stretches, [&](size_t k) {
    SharedKeys keys;
    for (size_t b = buckets * k / stretches; b < buckets * (k + 1) / stretches; ++b) {
      Candidate* first = out.candidates.get() + out.starts[b];
      out.shared[b] = keys.keep({first, out.starts[b + 1] - out.starts[b]});
      std::sort(first, first + out.shared[b]);
    }
  });
  return out;
}

// The groups found in a stretch of buckets: their members, then (once the facts
// of their folders are known) the groups themselves.
struct GroupStretch {
  struct Pending {
    size_t first, count;  // in `members`
  };
  std::vector<const Candidate*> members;
  std::vector<uint32_t> folders;  // per member, its folder's place in the FolderTable
  std::vector<Pending> pending;
};

void find_members(std::span<const DuplicateSource> sources, std::span<const Candidate> candidates, GroupStretch& out) {
  auto lower_name = [&](const Candidate& c) { return sources[c.source].index->lower_name(c.record); };
  std::vector<bool> taken;
  const size_t to = candidates.size();
  for (size_t run = 0; run < to;) {
    size_t end = run + 1;
    while (end < to && same_key(candidates[run], candidates[end])) ++end;
    taken.assign(end - run, false);
    // Each untaken copy heads a group of the later copies with its very name.
    for (size_t head = run; end - run >= 2 && head < end; ++head) {
      if (taken[head - run]) continue;
      const size_t first = out.members.size();
      out.members.push_back(&candidates[head]);
      const std::string_view name = lower_name(candidates[head]);
      for (size_t other = head + 1; other < end; ++other) {
        if (!taken[other - run] && lower_name(candidates[other]) == name) {
          taken[other - run] = true;
          out.members.push_back(&candidates[other]);
        }
      }
      if (out.members.size() - first < 2) out.members.resize(first);
      else out.pending.push_back({first, out.members.size() - first});
    }
    run = end;
  }
}

// The facts of every folder that holds a member, each worked out once; each
// member learns the place of its folder's facts.
class FolderTable {
 public:
  FolderTable(std::span<const DuplicateSource> sources, std::vector<GroupStretch>& stretches) {
    std::vector<size_t> uses(sources.size(), 0);
    for (const GroupStretch& stretch : stretches) {
      for (const Candidate* m : stretch.members) ++uses[m->source];
    }
    // Per source, a folder's place + 1 (0: not met yet).
    std::vector<FrnMap<uint32_t>> places(sources.size());
    for (size_t s = 0; s < sources.size(); ++s) places[s].reserve(uses[s]);
    std::vector<std::pair<uint32_t, Frn>> firsts;
    for (GroupStretch& stretch : stretches) {
      stretch.folders.resize(stretch.members.size());
      for (size_t m = 0; m < stretch.members.size(); ++m) {
        const Candidate& c = *stretch.members[m];
        const Frn folder = sources[c.source].index->records[c.record].parent_frn;
        uint32_t& place = places[c.source][folder];
        if (place == 0) {
          firsts.push_back({c.source, folder});
          place = static_cast<uint32_t>(firsts.size());
        }
        stretch.folders[m] = place - 1;
      }
    }
    facts_.resize(firsts.size());
    constexpr size_t PER_TASK = 4096;
    run_tasks((firsts.size() + PER_TASK - 1) / PER_TASK, [&](size_t t) {
      for (size_t k = t * PER_TASK; k < std::min(firsts.size(), (t + 1) * PER_TASK); ++k)
        facts_[k] = folder_facts(*sources[firsts[k].first].index, firsts[k].second);
    });
  }
  const FolderFacts& at(uint32_t place) const { return facts_[place]; }

 private:
  std::vector<FolderFacts> facts_;
};

DuplicateGroup build_group(std::span<const DuplicateSource> sources, const FolderTable& folders,
                           const GroupStretch& stretch, const GroupStretch::Pending& pending) {
  const std::span<const Candidate* const> members(stretch.members.data() + pending.first, pending.count);
  DuplicateGroup group;
  const VolumeIndex& first = *sources[members.front()->source].index;
  group.name = std::string(first.name(members.front()->record));
  group.size = members.front()->size;
  group.count = members.size();
  group.files.reserve(std::min(members.size(), DUPLICATE_MAX_FILES));
  uint64_t managed = 0;
  uint64_t unmanaged = 0;
  for (size_t k = 0; k < members.size(); ++k) {
    const Candidate* m = members[k];
    const VolumeIndex& index = *sources[m->source].index;
    const IndexRecord& rec = index.records[m->record];
    const FolderFacts& folder = folders.at(stretch.folders[pending.first + k]);
    const std::string_view name = index.name(m->record);
    std::optional<std::string> label = folder.label ? folder.label : name_label(name);
    (label ? managed : unmanaged) += 1;
    if (group.files.size() < DUPLICATE_MAX_FILES) {
      std::string path;
      if (folder.joinable) {
        // Sized once: a copy of the folder's path would grow twice for the separator and the name.
        path.reserve(folder.path.size() + 1 + name.size());
        path = folder.path;
        PathStyle::of_root(index.root).join(path, name);
      } else {
        path = record_path(index, rec.frn);
      }
      // Its identity is read afterwards, where the names of one file merge.
      group.files.push_back(DuplicateFile{sources[m->source].vol, rec.frn, std::move(path), rec.mtime_ms,
                                          std::move(label), std::nullopt});
    }
  }
  group.reclaimable = reclaimable_bytes(group.size, managed, unmanaged);
  return group;
}

}  // namespace

DuplicateReport collect_duplicate_groups(std::span<const DuplicateSource> sources, const DuplicateOptions& options) {
  DuplicateReport report;
  const CandidateBuckets candidates = bucketed_candidates(sources, options);
  report.scanned = candidates.size();
  // Stretches of whole buckets, searched for groups on their own.
  const size_t buckets = candidates.starts.size() - 1;
  const size_t stretches = std::min(buckets, CHUNKS_WANTED);
  std::vector<GroupStretch> parts(stretches);
  run_tasks(stretches, [&](size_t k) {
    for (size_t b = buckets * k / stretches; b < buckets * (k + 1) / stretches; ++b)
      find_members(sources, candidates.bucket(b), parts[k]);
  });
  // The groups in the order of their first copies, as one sorted pass makes them.
  struct Found {
    const Candidate* head;
    const GroupStretch* part;
    size_t pending;
  };
  std::vector<Found> found;
  for (const GroupStretch& part : parts) {
    for (size_t p = 0; p < part.pending.size(); ++p) found.push_back({part.members[part.pending[p].first], &part, p});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return *a.head < *b.head; });
  const FolderTable folders(sources, parts);
  report.groups.resize(found.size());
  constexpr size_t GROUPS_PER_TASK = 1024;
  run_tasks((found.size() + GROUPS_PER_TASK - 1) / GROUPS_PER_TASK, [&](size_t t) {
    for (size_t g = t * GROUPS_PER_TASK; g < std::min(found.size(), (t + 1) * GROUPS_PER_TASK); ++g) {
      report.groups[g] = build_group(sources, folders, *found[g].part, found[g].part->pending[found[g].pending]);
    }
  });
  report.total_groups = report.groups.size();
  for (const DuplicateGroup& group : report.groups)
    report.total_reclaimable = saturating_add(report.total_reclaimable, group.reclaimable);
  return report;
}

void drop_single_file_groups(DuplicateReport& report, const FileAccess& files) {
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
    for (DuplicateFile& f : group.files) {
      // A copy whose identity cannot be read counts as a file of its own; so
      // does a copy on a drive, whose $MFT lists every file once.
      const bool posix = PathStyle::of_root(f.path).is_posix();
      Result<FileIdentity> id = make_error("");
      if (posix) id = files.read_file_identity(f.path);
      if (id.ok()) f.identity = *id;
      if (id.ok() && !seen.insert(*id).second) continue;
      (f.managed ? managed : unmanaged) += 1;
    }
    const uint64_t files = managed + unmanaged;
    group.count = files;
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
  // The order is found on (reclaimable, position) pairs, ties in the order
  // collected; only the groups that stay are moved.
  std::vector<std::pair<uint64_t, size_t>> order(report.groups.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = {report.groups[g].reclaimable, g};
  const size_t kept = std::min(order.size(), DUPLICATE_MAX_GROUPS);
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(kept), order.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<DuplicateGroup> groups;
  groups.reserve(kept);
  for (size_t k = 0; k < kept; ++k) groups.push_back(std::move(report.groups[order[k].second]));
  report.groups = std::move(groups);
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
      std::optional<std::string> identity;
      if (f.identity) identity = std::to_string(f.identity->device) + ":" + std::to_string(f.identity->inode);
      write_opt_string_field(file, "identity", identity ? std::optional<std::string_view>(*identity) : std::nullopt);
      // A copy below a trash folder was deleted already: never one to keep.
      write_bool_field(file, "trash", in_a_trash(f.path));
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
