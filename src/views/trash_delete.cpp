// Deletion to the trash and the index update that follows it.
//
// A path is resolved below its location's root level by level: one pass over
// the records per depth, every path of that depth at once, each component
// matched against the names as spelt under a POSIX root, against the
// lower-cased names of the name block under a Windows root (the later of two
// equal live siblings wins). The entries below a removed folder are found with
// the child table of the location.
#include "views/trash_delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/path_style.h"
#include "index/frn_map.h"
#include "index/subtree_removal.h"
#include "common/path_check.h"
#include "index/roots.h"
#include "platform/desktop_session.h"
#include "platform/file_access.h"
#include "platform/file_identity.h"
#include "views/locate.h"
#include "platform/trash.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The path the system will act on: a POSIX path with its folder resolved (a
// symbolic link or ".." on the way leads the move to the item it names there),
// a path ending in "." or ".." resolved whole; the path as given when that
// cannot be resolved (the move then fails on its own) and for Windows paths.
// Trailing separators are dropped.
std::string resolved_for_move(const std::string& path, const Platform& platform) {
  const PathStyle style = PathStyle::of_root(path);
  const std::string_view trimmed = trim_trailing_separators(path);
  if (!style.is_posix()) return std::string(trimmed);
  const size_t cut = trimmed.rfind(style.separator());
  if (trimmed.empty() || cut == std::string_view::npos) return std::string(trimmed);
  const std::string_view base = trimmed.substr(cut + 1);
  if (base.empty()) return std::string(trimmed);  // "/" itself
  if (base == "." || base == "..") {
    // A path that ends so names a folder (never a link itself): the folder it resolves to.
    Result<std::string> whole = platform.files().canonical_path(std::string(trimmed));
    return whole ? *whole : std::string(trimmed);
  }
  Result<std::string> folder =
      platform.files().canonical_path(cut == 0 ? std::string(1, style.separator()) : std::string(trimmed.substr(0, cut)));
  if (!folder) return std::string(trimmed);
  return style.joined(*folder, base);
}

// The refusal of a path that is a location's root or holds one: such a folder
// goes only with its location.
std::optional<std::string> holds_a_location(const VolumeMap& volumes, const std::string& given,
                                            std::string_view target) {
  for (const auto& [vol, index] : volumes) {
    if (roots_equal(target, index.root) || roots_equal(trim_trailing_separators(given), index.root)) {
      return fmt::format("{} is a scanned location", given);
    }
  }
  for (const auto& [vol, index] : volumes) {
    if (path_inside_location(index.root, target)) {
      return fmt::format("{} holds the scanned location {}", given, index.root);
    }
  }
  return std::nullopt;
}

// Whether `path` is a location's root or lies inside one.
bool in_some_location(const VolumeMap& volumes, std::string_view path) {
  for (const auto& [vol, index] : volumes) {
    if (path_in_location(path, index.root)) return true;
  }
  return false;
}

// The trash's request for `target`: the innermost location that holds it, and
// what that location's index holds for it. Only under a POSIX root does the
// move walk down from the root.
TrashRequest trash_request(const VolumeMap& volumes, const std::string& target) {
  TrashRequest request{target, {}, std::nullopt};
  const VolumeIndex* holder = nullptr;
  for (const auto& [vol, index] : volumes) {
    if (path_in_location(target, index.root) && (!holder || index.root.size() > holder->root.size())) holder = &index;
  }
  if (!holder || !PathStyle::of_root(holder->root).is_posix()) return request;
  request.location = holder->root;
  if (std::optional<Frn> frn = find_path_frn(*holder, target)) {
    if (const IndexRecord* record = holder->find(*frn)) request.folder = record->is_dir != 0;
  }
  return request;
}

// Which directory entry a resolved POSIX path names: its folder's identity and
// its final name. One entry reached through two locations (a location that is a
// bind mount of another's folder) has one key; two hard links have two.
std::optional<std::pair<FileIdentity, std::string>> entry_key(const std::string& target, const Platform& platform) {
  const PathStyle style = PathStyle::of_root(target);
  const size_t cut = target.rfind(style.separator());
  if (!style.is_posix() || cut == std::string::npos || cut + 1 >= target.size()) return std::nullopt;
  Result<FileIdentity> folder = platform.files().read_file_identity(cut == 0 ? std::string("/") : target.substr(0, cut));
  if (!folder) return std::nullopt;
  return std::make_pair(*folder, target.substr(cut + 1));
}

// One path on its way down from the root.
struct Walk {
  std::vector<std::string> components;  // lower-cased
  size_t next = 0;
  Frn at = ROOT_FRN;
  bool failed = false;
};

}  // namespace

Status check_delete_paths(std::span<const std::string> paths) {
  for (const std::string& p : paths) {
    if (Status plain = check_path_argument(p); !plain) {
      return make_error(fmt::format("delete refused: {} — nothing was moved to the trash", plain.error()));
    }
    // "*" and "?" are plain characters of POSIX names; the Windows shell would
    // take them as patterns.
    if (!PathStyle::of_root(p).is_posix() && p.find_first_of("*?") != std::string::npos) {
      return make_error(fmt::format("delete refused: {} holds a wildcard character — nothing was moved to the trash", p));
    }
    if (!is_absolute_path(p)) {
      return make_error(fmt::format("delete refused: {} is not an absolute path — nothing was moved to the trash", p));
    }
  }
  return {};
}

uint64_t remove_paths_from_index(VolumeIndex& index, std::span<const std::string> paths) {
  const PathStyle style = PathStyle::of_root(index.root);
  // Names under a POSIX root are bytes and match exactly; under a Windows root
  // they match by their full lower case.
  const bool exact = style.is_posix();
  std::vector<Walk> walks;
  for (const std::string& given : paths) {
    std::string_view p = given;
    while (!p.empty() && style.is_separator(p.back())) p.remove_suffix(1);
    if (!path_inside_location(p, index.root)) continue;
    std::string_view rest = style.trim_separators(p.substr(index.root.size()));
    Walk walk;
    while (true) {
      size_t cut = 0;
      while (cut < rest.size() && !style.is_separator(rest[cut])) ++cut;
      const std::string_view component = rest.substr(0, cut);
      walk.components.push_back(exact ? std::string(component) : to_lower_full(component));
      if (cut == rest.size()) break;
      rest.remove_prefix(cut + 1);
    }
    walks.push_back(std::move(walk));
  }
  if (walks.empty()) return 0;
  // Level by level: the walks still going, keyed by the folder they stand in.
  while (true) {
    std::unordered_map<Frn, std::vector<size_t>> waiting;
    for (size_t w = 0; w < walks.size(); ++w) {
      Walk& walk = walks[w];
      if (walk.failed || walk.next == walk.components.size()) continue;
      if (walk.components[walk.next].empty()) {
        walk.failed = true;  // a doubled separator names nothing
        continue;
      }
      waiting[walk.at].push_back(w);
    }
    if (waiting.empty()) break;
    std::vector<uint32_t> match(walks.size(), NO_RECORD);
    for (uint32_t i = 0; i < index.records.size(); ++i) {
      const IndexRecord& r = index.records[i];
      if (r.deleted) continue;
      auto it = waiting.find(r.parent_frn);
      if (it == waiting.end()) continue;
      const std::string_view name = exact ? index.name(i) : index.lower_name(i);
      for (size_t w : it->second) {
        if (walks[w].components[walks[w].next] == name) match[w] = i;
      }
    }
    for (const auto& [folder, list] : waiting) {
      for (size_t w : list) {
        if (match[w] == NO_RECORD) {
          walks[w].failed = true;
        } else {
          walks[w].at = index.records[match[w]].frn;
          ++walks[w].next;
        }
      }
    }
  }
  uint64_t count = 0;
  std::vector<Frn> named;
  for (const Walk& walk : walks) {
    if (walk.failed || walk.at == ROOT_FRN) continue;
    ++count;
    named.push_back(walk.at);
  }
  remove_subtrees(index, named);
  return count;
}

Result<uint64_t> delete_paths(Guarded<VolumeMap>& volumes, std::span<const std::string> paths,
                              const Platform& platform, const std::function<void()>& empty_results) {
  if (Status refused = check_delete_paths(paths); !refused) return std::move(refused).take_error();
  if (paths.empty()) return uint64_t{0};
  // Each path as the move will see it; the request is counted by these.
  std::vector<std::string> targets;
  targets.reserve(paths.size());
  for (const std::string& p : paths) targets.push_back(resolved_for_move(p, platform));
  std::vector<TrashRequest> requests;
  {
    // Only what the indexes hold goes to the trash: never a system folder or a
    // device that no location covers, nor a location itself.
    auto locked = volumes.lock();
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& p = paths[i];
      if (!in_some_location(*locked, trim_trailing_separators(p)) || !in_some_location(*locked, targets[i])) {
        return make_error(
            fmt::format("delete refused: {} is outside every scanned location — nothing was moved to the trash", p));
      }
      if (std::optional<std::string> root = holds_a_location(*locked, p, targets[i])) {
        return make_error(fmt::format(
            "delete refused: {} — remove the location instead; nothing was moved to the trash", *root));
      }
      requests.push_back(trash_request(*locked, targets[i]));
    }
  }
  std::vector<std::string> moved;
  std::vector<std::string> failures;
  // A path given twice (in any spelling that resolves alike) is moved once and
  // counted twice; a path below a folder that went to the trash earlier in the
  // request went with it.
  std::unordered_set<std::string> done;
  std::vector<std::string> done_folders;
  // The entries, as their keys read before anything moved: the same entry
  // given through a second location went with the first.
  std::vector<std::optional<std::pair<FileIdentity, std::string>>> keys;
  keys.reserve(targets.size());
  for (const std::string& target : targets) keys.push_back(entry_key(target, platform));
  std::vector<std::pair<FileIdentity, std::string>> done_keys;
  for (size_t t = 0; t < targets.size(); ++t) {
    const std::string& target = targets[t];
    const bool gone_already =
        done.count(target) ||
        std::any_of(done_folders.begin(), done_folders.end(),
                    [&](const std::string& folder) { return path_inside_location(target, folder); }) ||
        (keys[t] && std::find(done_keys.begin(), done_keys.end(), *keys[t]) != done_keys.end());
    if (gone_already) {
      moved.push_back(target);
      continue;
    }
    if (Result<TrashedItem> trashed = platform.desktop().move_to_trash(requests[t]); trashed) {
      done.emplace(target);
      done_folders.emplace_back(target);
      if (keys[t]) done_keys.push_back(*keys[t]);
      moved.push_back(target);
    } else {
      failures.push_back(trashed.error());
    }
  }
  uint64_t count = 0;
  // When nothing moved, the indexes and the results stay as they were: the page
  // still shows and pages those results.
  if (!moved.empty()) {
    auto locked = volumes.lock();
    for (auto& [vol, index] : *locked) count += remove_paths_from_index(index, moved);
    if (empty_results) empty_results();
  }
  if (!failures.empty()) {
    std::string joined;
    for (const std::string& f : failures) {
      if (!joined.empty()) joined += "; ";
      joined += f;
    }
    return make_error(fmt::format("{} of {} items could not be moved to the trash and were left in place: {}",
                                  failures.size(), paths.size(), joined));
  }
  return count;
}

}  // namespace vorlisk
