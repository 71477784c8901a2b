// Reaching a folder below another without following any symbolic link, for
// the code that acts on an item the user chose (the trash): what it checked
// and what it acts on are one and the same folder, whatever a writer of the
// folders on the way renames meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorlisk::linux_layer {

// A descriptor closed at the end of its scope; -1 holds none.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// How a folder is opened without links.
struct FolderOpenOptions {
  // Opened to be listed and its ACL read (O_RDONLY), not only reached (O_PATH);
  // every folder on the way is opened so.
  bool readable = false;
  // Asked of each folder on the way (its descriptor) before a name is looked
  // up in it; a false ends the open with EACCES. With it the walk goes one
  // component at a time.
  std::function<bool(int folder)> may_search;
  // Walk one component at a time with O_NOFOLLOW as where openat2 is missing.
  bool without_openat2 = false;
};

// Opens the folder `relative` below the folder open as `at`: "" is `at` itself
// (a copy of its descriptor), components are separated by "/". No component
// may be a symbolic link, "." or ".." or empty, and the walk never leaves `at`
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, for
// the whole path or, with a search check, per component; one component at a
// time with O_NOFOLLOW where openat2 is missing). Answers the descriptor, or
// none with errno set: ELOOP when a component is a link, ENOTDIR when it is no
// folder, EXDEV when the path is not plain names, EACCES when the search check
// refused. This is the one routine that opens a folder without links.
OwnedFd open_folder_no_follow(int at, std::string_view relative, const FolderOpenOptions& options);

// open_folder_no_follow with O_PATH, no check, openat2 where the kernel has it.
OwnedFd open_folder_beneath(int at, std::string_view relative);

// The walk open_folder_beneath takes where openat2 is missing: one component
// at a time, each opened with O_NOFOLLOW and checked to be a folder.
OwnedFd open_folder_by_components(int at, std::string_view relative);

// The same from "/" for the absolute path `folder` (system bytes; "/" and
// slashes at either end are taken away first).
OwnedFd open_folder_without_links(std::string_view folder, const FolderOpenOptions& options = {});

// The path the kernel has now for the folder open as `fd` (its
// /proc/self/fd link), or "" when it has none (the folder was removed, no /proc).
std::string descriptor_path(int fd);

}  // namespace vorlisk::linux_layer
