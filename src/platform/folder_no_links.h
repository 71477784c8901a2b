// A folder opened one name at a time without following any symbolic link (nor
// a /proc "magic" link) on its way, for privileged code that must act on the
// very folder it checked: the rights are weighed on the descriptor, and what is
// listed or examined afterwards is reached from it, so a folder on the way that
// is swapped for a link meanwhile changes nothing. Paths come in their text
// form (text/text.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dir_listing.h"
#include "platform/folder_permissions.h"

namespace vorlisk {

class NoLinksFolder {
 public:
  NoLinksFolder() = default;
  explicit NoLinksFolder(int fd);
  NoLinksFolder(NoLinksFolder&& other) noexcept;
  NoLinksFolder& operator=(NoLinksFolder&& other) noexcept;
  NoLinksFolder(const NoLinksFolder&) = delete;
  NoLinksFolder& operator=(const NoLinksFolder&) = delete;
  ~NoLinksFolder();

  int fd() const { return fd_; }
  // The file system and number of the folder, read when it was opened.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // Its owner, group, mode and access ACL as the kernel has them now; nothing
  // when they cannot be read whole.
  std::optional<FolderPermissions> permissions() const;
  // A path that leads to this folder itself while it is held ("/proc/self/fd/N"),
  // for a lister that takes paths: only the folder at its end is opened through it.
  std::string listing_path() const;

 private:
  int fd_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Asked of each folder on the way before a name is looked up in it.
using FolderSearchCheck = std::function<bool(const FolderPermissions&)>;

struct NoLinksOpen {
  std::optional<NoLinksFolder> folder;
  bool refused = false;  // a folder on the way failed the search check
  // Else the system's code of the failure: ENOTDIR for a link or a file on the
  // way (O_DIRECTORY is checked first), ENOENT, EINVAL for a path not plain.
  int os_error = 0;
};

// Opens the folder `path` (absolute, without ".", ".." or empty names) from
// "/", a mount point on the way entered as any folder is. With `may_search`,
// a folder that fails it ends the open refused, before its names are looked at.
NoLinksOpen open_folder_no_links(std::string_view path, const FolderSearchCheck& may_search = {});
// The same below `base` for `relative` ("a/b"; empty: `base` itself again).
NoLinksOpen open_folder_no_links(const NoLinksFolder& base, std::string_view relative,
                                 const FolderSearchCheck& may_search = {});

// The entry `name` of `folder` described as a listing describes it (never
// through a link at its end); nothing when it is not there.
std::optional<DirEntryView> stat_entry_no_links(const NoLinksFolder& folder, std::string_view name);
// The target of the symbolic link `name` of `folder` (text form); nothing when
// it is not a link.
std::optional<std::string> link_target_no_links(const NoLinksFolder& folder, std::string_view name);

// The change feed's handle of the entry `name` of `folder` ("": `folder`
// itself), never through a link at its end; nothing when it cannot be read.
std::optional<std::string> handle_no_links(const NoLinksFolder& folder, std::string_view name);
// Where the folder of the change feed's `handle` lies now, found on the file
// system of `on` (text form); nothing when it is gone.
std::optional<std::string> folder_path_on(const NoLinksFolder& on, std::string_view handle);

}  // namespace vorlisk
