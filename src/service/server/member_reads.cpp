#include "service/server/member_reads.h"

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "platform/file_access.h"
#include "platform/sys_error.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

// `path` with "." and ".." taken away by their names alone; nothing when it
// climbs above "/". (A link on the way is refused when the result is opened,
// so the names are what the kernel would meet.)
std::optional<std::string> lexically_plain(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? std::string("/") : out;
}

// Lists the folders of a walk from the held folder whose listing path starts
// the walk's paths: a folder that the walk opens relative to a folder it
// holds is opened so by the system lister (never through a link); one that
// it opens by its path is opened name by name from the held folder.
class HeldFolderLister final : public DirLister {
 public:
  HeldFolderLister(DirLister& inner, const NoLinksFolder& folder)
      : inner_(inner), folder_(folder), prefix_(folder.listing_path()) {}

  PathQuery query_path(const std::string& path) override {
    if (path == prefix_) return inner_.query_path(path);
    PathQuery q;
    q.error = SYS_ERROR_PATH_NOT_FOUND;
    return q;
  }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    return list_at(FolderPlace{path}, follow_link, sink, nullptr);
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    (void)follow_link;
    if (place.parent) return inner_.list_at(place, false, sink, keep);
    if (place.path == prefix_) return inner_.list_at(place, true, sink, keep);
    if (place.path.size() <= prefix_.size() + 1 || place.path.compare(0, prefix_.size(), prefix_) != 0 ||
        place.path[prefix_.size()] != '/') {
      return SYS_ERROR_PATH_NOT_FOUND;
    }
    NoLinksOpen opened = open_folder_no_links(folder_, std::string_view(place.path).substr(prefix_.size() + 1));
    if (!opened.folder) return opened.os_error == ENOENT ? SYS_ERROR_PATH_NOT_FOUND : SYS_ERROR_ACCESS_DENIED;
    const std::string own = opened.folder->listing_path();
    return inner_.list_at(FolderPlace{own}, true, sink, keep);
  }

 private:
  DirLister& inner_;
  const NoLinksFolder& folder_;
  const std::string prefix_;
};

class HeldFolderFiles final : public LinuxFileAccess {
 public:
  HeldFolderFiles(DirLister& inner, const NoLinksFolder& folder) : lister_(inner, folder) {}
  DirLister& folders() const override { return lister_; }

 private:
  mutable HeldFolderLister lister_;
};

}  // namespace

std::string cannot_list_text(std::string_view path) { return std::string(path) + " cannot be listed by this account"; }

Result<NoLinksFolder> open_member_folder(const std::string& path, const AccountGroups& account) {
  auto may_search = [&](const FolderPermissions& p) {
    return account.uid == 0 || (p.is_folder && access_granted(p, account, ACCESS_SEARCH));
  };
  if (path.size() > 1 && path.back() == '/') return make_error(path + " is not a canonical folder path");
  NoLinksOpen opened = open_folder_no_links(path, may_search);
  if (opened.refused) return make_error(cannot_list_text(path));
  if (!opened.folder) return make_error(path + " is not a canonical folder path");
  if (account.uid != 0) {
    std::optional<FolderPermissions> own = opened.folder->permissions();
    if (!own || !access_granted(*own, account, ACCESS_READ | ACCESS_SEARCH)) return make_error(cannot_list_text(path));
  }
  return std::move(*opened.folder);
}

std::optional<std::string> below_root(std::string_view root, std::string_view path) {
  if (path == root) return std::string();
  const std::string_view base = root == "/" ? std::string_view{} : root;
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(base.size() + 1));
}

std::optional<FolderPermissions> HeldFolderPermissions::read(const std::string& path) const {
  std::optional<std::string> below = below_root(root_path_, path);
  if (!below) return system_folder_permissions().read(path);
  if (below->empty()) {
    // The location's own path must lead to the held folder still: the folders
    // above it are weighed by that path.
    NoLinksOpen now = open_folder_no_links(root_path_);
    if (!now.folder || now.folder->device() != root_.device() || now.folder->inode() != root_.inode()) {
      return std::nullopt;
    }
    return root_.permissions();
  }
  NoLinksOpen opened = open_folder_no_links(root_, *below);
  if (!opened.folder) return std::nullopt;
  return opened.folder->permissions();
}

Result<ScanList> walk_held_folder(const NoLinksFolder& folder, std::string_view path, ScanProgress& progress,
                                  const Platform& platform, unsigned workers) {
  PlatformSeams seams = platform.seams();
  seams.files = std::make_shared<HeldFolderFiles>(platform.files().folders(), folder);
  const Platform held(seams);
  return walk_tree(folder.listing_path(), progress, held, DEFAULT_IDLE_WAIT, WalkPriority::background, workers, path);
}

bool member_sees_link_folder(const NoLinksFolder& holder, std::string_view holder_path, std::string_view name,
                             const AccountGroups& account) {
  std::optional<std::string> target = link_target_no_links(holder, name);
  if (!target || target->empty()) return false;
  std::string joined = target->front() == '/' ? *target : std::string(holder_path) + "/" + *target;
  std::optional<std::string> plain = lexically_plain(joined);
  if (!plain) return false;
  auto may_search = [&](const FolderPermissions& p) {
    return account.uid == 0 || (p.is_folder && access_granted(p, account, ACCESS_SEARCH));
  };
  return open_folder_no_links(*plain, may_search).folder.has_value();
}

void settle_links(ScanMap& scan, const std::string& root_path, const NoLinksFolder& root,
                  const AccountGroups& account) {
  if (account.uid == 0) return;
  std::unordered_map<Frn, size_t> children;
  for (const auto& [frn, record] : scan) ++children[record.parent_frn];
  // The empty folder entries, by the folder that holds them: each holder is
  // opened once, and one at a time.
  std::map<Frn, std::vector<Frn>> by_holder;
  for (const auto& [frn, record] : scan) {
    if (record.is_dir && !children.contains(frn)) by_holder[record.parent_frn].push_back(frn);
  }
  for (const auto& [holder, entries] : by_holder) {
    std::string below;
    bool placed = true;
    for (Frn at = holder; at != ROOT_FRN;) {
      auto it = scan.find(at);
      if (it == scan.end() || below.size() > 65536) {
        placed = false;
        break;
      }
      below = below.empty() ? it->second.name : it->second.name + "/" + below;
      at = it->second.parent_frn;
    }
    NoLinksOpen opened = placed ? open_folder_no_links(root, below) : NoLinksOpen{};
    const std::string holder_path =
        below.empty() ? root_path : (root_path == "/" ? "" : root_path) + "/" + below;
    for (Frn frn : entries) {
      ScanRecord& record = scan.at(frn);
      if (!opened.folder) {
        record.is_dir = false;  // what it is cannot be told from here
        continue;
      }
      std::optional<DirEntryView> seen = stat_entry_no_links(*opened.folder, record.name);
      if (!seen || !seen->is_reparse) continue;
      // A link is never listed through, so it is not a folder that could not be.
      record.unreadable = false;
      record.is_dir = member_sees_link_folder(*opened.folder, holder_path, record.name, account);
      if (!record.is_dir) record.size = link_target_no_links(*opened.folder, record.name).value_or("").size();
    }
  }
}

}  // namespace vorlisk
