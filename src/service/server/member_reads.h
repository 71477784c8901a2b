// What the helper reads for a member of its group, from descriptors only: the
// location is opened one name at a time without following a link, each folder
// on the way searched as the member may search it, and everything listed or
// examined below it is reached from that descriptor, so that swapping a folder
// on the way for a link never makes root read what it did not check. The
// rights are weighed on the descriptors, as the kernel has them at the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/scan_list.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/accounts.h"
#include "platform/folder_no_links.h"
#include "platform/platform.h"
#include "service/listing_rights.h"

namespace vorlisk {

// "{path} cannot be listed by this account": for a folder the account may not
// list, and for any name below a folder it may not search, there or not.
std::string cannot_list_text(std::string_view path);

// The folder `path` (absolute, as the client resolved it) opened for `account`,
// which must be able to list it. Errors: cannot_list_text; "{path} is not a
// canonical folder path" when a name that the account may look up is missing,
// a link or no folder.
Result<NoLinksFolder> open_member_folder(const std::string& path, const AccountGroups& account);

// The permissions of the folders of a location held open as `root` at
// `root_path`: the location itself through its descriptor (and only while
// `root_path` still leads to it), the folders below it reached from the
// descriptor, those above it and elsewhere as the system reader has them.
class HeldFolderPermissions final : public FolderPermissionReader {
 public:
  HeldFolderPermissions(std::string root_path, const NoLinksFolder& root) : root_path_(std::move(root_path)), root_(root) {}
  std::optional<FolderPermissions> read(const std::string& path) const override;

 private:
  std::string root_path_;
  const NoLinksFolder& root_;
};

// The path of `path` below `root` ("a/b", "" for the root itself), or nothing
// when it does not lie within it.
std::optional<std::string> below_root(std::string_view root, std::string_view path);

// Everything below the folder `folder` (opened from the location), walked from
// its descriptor: a folder below it that the walk opens by its path is reached
// from the descriptor name by name too. Its lines and errors name it `path`,
// the path the member knows it by.
Result<ScanList> walk_held_folder(const NoLinksFolder& folder, std::string_view path, ScanProgress& progress,
                                  const Platform& platform, unsigned workers = 0);

// Whether the symbolic link `name` in `holder` (at `holder_path`) points at a
// folder as `account` could see it: its target reached without another link,
// every folder on the way searchable by the account.
bool member_sees_link_folder(const NoLinksFolder& holder, std::string_view holder_path, std::string_view name,
                             const AccountGroups& account);

// A scan of the location `root_path` (held as `root`): every empty folder entry
// that is a symbolic link is a folder only where the account could see so.
void settle_links(ScanMap& scan, const std::string& root_path, const NoLinksFolder& root,
                  const AccountGroups& account);

}  // namespace vorlisk
