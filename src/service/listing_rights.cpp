#include "service/listing_rights.h"

#include <algorithm>

#include "common/little_endian.h"

namespace vorlisk {
namespace {

constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr size_t ACL_HEADER_BYTES = 4;
constexpr size_t ACL_ENTRY_BYTES = 8;

bool in_group(const AccountGroups& account, uint32_t gid) {
  return account.gid == gid || std::find(account.groups.begin(), account.groups.end(), gid) != account.groups.end();
}

// The ACL's verdict, or none when the kernel would fall back to the mode bits.
bool acl_grants(const std::vector<AclEntry>& acl, const AccountGroups& account, const FolderPermissions& p,
                unsigned want) {
  std::optional<uint16_t> mask;
  for (const AclEntry& e : acl) {
    if (e.tag == ACL_ENTRY_MASK) mask = e.perm;
  }
  auto masked = [&](uint16_t perm) { return (perm & mask.value_or(07) & want) == want; };
  // A named user entry decides for its user.
  for (const AclEntry& e : acl) {
    if (e.tag == ACL_ENTRY_USER && e.id == account.uid) return masked(e.perm);
  }
  // The first matching group entry that holds every wanted bit decides with
  // the mask; matching ones without them leave the account with nothing.
  bool found = false;
  for (const AclEntry& e : acl) {
    const bool matches = (e.tag == ACL_ENTRY_GROUP_OBJ && in_group(account, p.group)) ||
                         (e.tag == ACL_ENTRY_GROUP && in_group(account, e.id));
    if (!matches) continue;
    found = true;
    if ((e.perm & want) == want) return masked(e.perm);
  }
  if (found) return false;
  for (const AclEntry& e : acl) {
    if (e.tag == ACL_ENTRY_OTHER) return (e.perm & want) == want;
  }
  return false;
}

}  // namespace

std::optional<std::vector<AclEntry>> decode_access_acl(std::string_view bytes) {
  if (bytes.size() < ACL_HEADER_BYTES || (bytes.size() - ACL_HEADER_BYTES) % ACL_ENTRY_BYTES != 0) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (load_le_u32(data) != ACL_XATTR_VERSION) return std::nullopt;
  std::vector<AclEntry> entries;
  entries.reserve((bytes.size() - ACL_HEADER_BYTES) / ACL_ENTRY_BYTES);
  int owner = 0, owning_group = 0, other = 0, mask = 0;
  for (size_t at = ACL_HEADER_BYTES; at < bytes.size(); at += ACL_ENTRY_BYTES) {
    AclEntry e{load_le_u16(data + at), load_le_u16(data + at + 2), load_le_u32(data + at + 4)};
    switch (e.tag) {
      case ACL_ENTRY_USER_OBJ: ++owner; break;
      case ACL_ENTRY_GROUP_OBJ: ++owning_group; break;
      case ACL_ENTRY_OTHER: ++other; break;
      case ACL_ENTRY_MASK: ++mask; break;
      case ACL_ENTRY_USER:
      case ACL_ENTRY_GROUP: break;
      default: return std::nullopt;
    }
    entries.push_back(e);
  }
  if (owner != 1 || owning_group != 1 || other != 1 || mask > 1) return std::nullopt;
  return entries;
}

bool access_granted(const FolderPermissions& p, const AccountGroups& account, unsigned want) {
  want &= 07;
  // The owner gets the owner bits, whatever an ACL says.
  if (account.uid == p.owner) return ((p.mode >> 6) & want) == want;
  // With the group bits (the ACL's mask) empty the kernel does not look at the
  // ACL at all.
  if (p.access_acl && (p.mode & 070) != 0) {
    std::optional<std::vector<AclEntry>> acl = decode_access_acl(*p.access_acl);
    if (!acl) return false;  // the kernel answers an I/O error
    return acl_grants(*acl, account, p, want);
  }
  unsigned bits = p.mode & 07;
  if (in_group(account, p.group)) bits = (p.mode >> 3) & 07;
  return (bits & want) == want;
}

ListingRights::ListingRights(AccountGroups account, const FolderPermissionReader& reader)
    : account_(std::move(account)), reader_(reader) {}

std::optional<FolderPermissions> ListingRights::examine(const std::string& path) {
  // A folder is asked about for passing and for listing, one after the other.
  if (last_examined_ && last_examined_->first == path) return last_examined_->second;
  std::optional<FolderPermissions> p = reader_.read(path);
  if (p && !p->is_folder) p.reset();
  last_examined_.emplace(path, p);
  return p;
}

bool ListingRights::may_pass(const std::string& path) {
  if (auto known = passable_.find(path); known != passable_.end()) return known->second;
  bool pass = false;
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (path == "/" || may_pass(parent)) {
    std::optional<FolderPermissions> p = examine(path);
    pass = p && access_granted(*p, account_, ACCESS_SEARCH);
  }
  passable_.emplace(path, pass);
  return pass;
}

bool ListingRights::may_list(std::string_view folder_path) {
  if (folder_path.empty() || folder_path.front() != '/') return false;
  std::string path(folder_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (auto known = listable_.find(path); known != listable_.end()) return known->second;
  bool list = false;
  bool plain = path.find("//") == std::string::npos;
  for (size_t at = 0; plain && at < path.size();) {
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + at + 1, end - at - 1);
    if (part == "." || part == "..") plain = false;
    at = end;
  }
  if (!plain) {
    list = false;
  } else if (account_.uid == 0) {
    list = true;
  } else {
    // Reading and searching are two checks of the kernel, each weighed alone.
    std::optional<FolderPermissions> p;
    list = may_pass(path) && (p = examine(path)) && access_granted(*p, account_, ACCESS_READ);
  }
  listable_.emplace(path, list);
  return list;
}

bool keep_listable(ScanMap& scan, std::string_view root, ListingRights& rights) {
  if (!rights.may_list(root)) {
    scan.clear();
    return false;
  }
  // The folders met so far: whether each may be listed, and the path of each
  // that may (what its entries' folders are reached through).
  std::unordered_map<Frn, bool> listable{{ROOT_FRN, true}};
  std::unordered_map<Frn, std::string> paths{{ROOT_FRN, std::string(root)}};
  std::vector<Frn> chain;
  auto may_list_folder = [&](Frn folder) {
    chain.clear();
    Frn at = folder;
    bool known = true;
    // Up to the nearest folder already decided; a broken or looping chain
    // decides "may not" for all of it.
    while (!listable.count(at)) {
      auto it = scan.find(at);
      if (it == scan.end() || !it->second.is_dir || chain.size() > scan.size()) {
        known = false;
        break;
      }
      chain.push_back(at);
      at = it->second.parent_frn;
    }
    bool ok = known && listable[at];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (ok) {
        const ScanRecord& folder_record = scan.at(*it);
        std::string path = paths.at(folder_record.parent_frn);
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(folder_record.name);
        ok = rights.may_list(path);
        if (ok) paths.emplace(*it, std::move(path));
      }
      listable.emplace(*it, ok);
    }
    if (!known) listable.emplace(folder, false);
    return listable.at(folder);
  };
  for (auto it = scan.begin(); it != scan.end();) {
    if (!may_list_folder(it->second.parent_frn)) {
      ++it;  // taken out below, once every folder above it is decided
      continue;
    }
    if (it->second.is_dir && !may_list_folder(it->first)) it->second.unreadable = true;
    ++it;
  }
  std::erase_if(scan, [&](const auto& entry) { return !listable.at(entry.second.parent_frn); });
  return true;
}

}  // namespace vorlisk
