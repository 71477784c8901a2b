// ext2/3/4 images for the reader's tests: made without root by mke2fs -d from a
// generated folder, changed where a test needs it with debugfs, and the entries
// of a scan as a map of paths for comparing two scans of one tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/scan_list.h"

namespace vorlisk::testing {

// Writes `content` to `path`, making the folders on the way.
void write_test_file(const std::string& path, const std::string& content);
// Sets the last write (and access) time of `path` itself, a link not followed.
bool set_test_mtime(const std::string& path, int64_t sec, long nsec);

// A tree of what a file system holds at its edges, below `root`: odd names
// (not UTF-8, 255 bytes, a newline), a 200-level path, a file with three hard
// links, links to a file, a folder, the top folder and nothing, a link of a
// long target, a sparse file, empty files, a FIFO, a time before 1970, a
// folder "casefolded" and a folder "mnt" with a file. "" or what failed.
std::string make_odd_tree(const std::string& root);

// Why the image tests cannot run here ("" when they can).
std::string ext4_tools_missing();

// Makes `image` (a sparse file of `mib` MiB) holding the contents of `folder`
// with mke2fs -q -F -d and `options` ("-t", "ext4", "-O", "inline_data", ...);
// "" on success, else the reason.
std::string make_ext4_image(const std::string& folder, const std::string& image, int mib,
                            const std::vector<std::string>& options);

// Runs one debugfs request on the image, writable; "" on success, else the reason.
std::string debugfs_write(const std::string& image, const std::string& request);
// debugfs's answer to a read-only request ("" when it could not run).
std::string debugfs_read(const std::string& image, const std::string& request);

// One entry of a scan, keyed by its path below the root ("a/b", names in text form).
struct ScanRow {
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  int64_t mtime_ms = 0;
  bool operator==(const ScanRow&) const = default;
};
// The entries by path; an entry whose parent chain breaks is keyed "<broken>/name".
// `repeated` counts paths met twice.
std::map<std::string, ScanRow> rows_by_path(const ScanList& list, size_t* repeated = nullptr);

// The walk's rows of the tree at `root` (a folder at or below `mount_point`)
// as a read of the volume shows them: a link whose absolute target lies
// outside `mount_point` leaves the volume and is a link of its own size, not
// the folder the system may find there.
void as_read_from_the_volume(std::map<std::string, ScanRow>& rows, const std::string& root,
                             const std::string& mount_point);

}  // namespace vorlisk::testing
