/*
 * Builds test trees and ext images from them, and brings scans into a form that can be compared.
 * The tree is laid out with ordinary file calls, mke2fs copies it into a sized image, and debugfs
 * then reads or alters that image, so the tree must be complete before the image is made. For
 * comparing, a scan list becomes rows keyed by path, and a walk's rows are adjusted for links that
 * leave the volume. The image makers answer with a reason as text, empty on success.
 */
#include "support/ext4_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "support/ntfs_image.h"

namespace vorlisk::testing {

namespace fs = std::filesystem;

void write_test_file(const std::string& path, const std::string& content) {
  // An existing file is replaced, and a folder that cannot be made throws.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool set_test_mtime(const std::string& path, int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// `root` should not hold an earlier tree: the links are not replaced, so a second run stops at the
// hard link "hard/b".
std::string make_odd_tree(const std::string& root) {
  write_test_file(root + "/plain.txt", std::string(1000, 'x'));
  write_test_file(root + "/empty", "");
  write_test_file(root + "/folder/empty-too", "");
  write_test_file(root + "/\xff\xfe-not-utf8", "bytes");
  write_test_file(root + "/" + std::string(255, 'n'), "long name");
  write_test_file(root + "/line\nbreak", "newline");
  std::string deep = root;
  for (int i = 0; i < 200; ++i) deep += "/d";
  write_test_file(deep + "/bottom", "at the bottom");
  write_test_file(root + "/hard/a", std::string(5000, 'h'));
  std::error_code error;
  fs::create_directories(root + "/other", error);
  fs::create_hard_link(root + "/hard/a", root + "/hard/b", error);
  // Once a step fails the later ones are skipped, so `error` still holds the first failure when it
  // is reported.
  if (!error) fs::create_hard_link(root + "/hard/a", root + "/other/c", error);
  if (!error) fs::create_symlink("plain.txt", root + "/link-file", error);
  if (!error) fs::create_symlink("d/d", root + "/link-folder", error);
  if (!error) fs::create_symlink("/", root + "/link-top", error);
  if (!error) fs::create_symlink("nowhere", root + "/dangling", error);
  // 300 bytes are more than the 60 an ext inode has for a short target, so this one needs storage
  // elsewhere, unlike "plain.txt".
  if (!error) fs::create_symlink(std::string(300, 'p'), root + "/long-target", error);
  if (error) return "cannot link: " + error.message();
  // Data at its end too: mke2fs -d with inline data (1.47.0) records a file
  // that ends in a hole as ending after its last data block.
  const int fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot make the sparse file";
  // One byte at 3 MiB and one at 20 MiB less 1 make a file of exactly 20 MiB with holes before and
  // between them.
  const bool written = pwrite(fd, "s", 1, 3 << 20) == 1 && pwrite(fd, "e", 1, (20 << 20) - 1) == 1;
  close(fd);
  if (!written) return "cannot write the sparse file";
  if (mkfifo((root + "/fifo").c_str(), 0644) != 0) return "cannot make the FIFO";
  write_test_file(root + "/old", "1969");
  // Nanoseconds count forward from the second, also before 1970: -86,401 s plus half a second is
  // -86,400.5 s, or 1969-12-30 23:59:59.5 UTC. A reader that handles sign and fraction wrongly
  // shows here.
  if (!set_test_mtime(root + "/old", -86'400 - 1, 500'000'000)) return "cannot date the old file";
  write_test_file(root + "/future", "2100");
  write_test_file(root + "/casefolded/Mixed Case", "cf");
  write_test_file(root + "/mnt/hidden-below-the-mount", "under");
  return "";
}

std::string ext4_tools_missing() {
  for (const char* tool : {"mke2fs", "debugfs", "e2fsck"}) {
    if (find_tool(tool).empty()) return std::string(tool) + " is not installed (e2fsprogs)";
  }
  return "";
}

std::string make_ext4_image(const std::string& folder, const std::string& image, int mib,
                            const std::vector<std::string>& options) {
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + image;
  // Only the length is set, so the image takes up almost no disk space until mke2fs writes. The
  // cast comes before the shift because 2048 MiB would overflow an int.
  const bool sized = ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
  close(fd);
  if (!sized) return "cannot size " + image;
  std::vector<std::string> argv{find_tool("mke2fs"), "-q", "-F"};
  argv.insert(argv.end(), options.begin(), options.end());
  // The image comes last with no size after it, so mke2fs takes the size from the file.
  argv.insert(argv.end(), {"-d", folder, image});
  CommandOutput made = run_command(argv);
  return made.status == 0 ? "" : "mke2fs failed with status " + std::to_string(made.status);
}

std::string debugfs_write(const std::string& image, const std::string& request) {
  CommandOutput done = run_command({find_tool("debugfs"), "-w", "-R", request, image});
  return done.status == 0 ? "" : "debugfs failed on: " + request;
}

std::string debugfs_read(const std::string& image, const std::string& request) {
  return run_command({find_tool("debugfs"), "-R", request, image}).out;
}

std::map<std::string, ScanRow> rows_by_path(const ScanList& list, size_t* repeated) {
  struct Node {
    Frn parent;
    std::string name;
  };
  // All nodes are gathered before any path is built, since an entry may come before its parent or
  // in another segment. Of entries with the same Frn the last one's name and parent stay.
  std::unordered_map<Frn, Node> nodes;
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) nodes[e.frn] = Node{e.parent_frn, std::string(segment.name(e))};
  }
  auto path_of = [&](Frn frn) {
    std::string path;
    size_t steps = 0;
    while (frn != ROOT_FRN) {
      auto it = nodes.find(frn);
      // A sound chain passes a node once at most, so more steps than nodes means a loop. If x and
      // y are each other's parent, the third step from x gives "<broken>/y/x".
      if (it == nodes.end() || ++steps > nodes.size()) return "<broken>/" + path;
      path = path.empty() ? it->second.name : it->second.name + "/" + path;
      frn = it->second.parent;
    }
    return path;
  };
  std::map<std::string, ScanRow> rows;
  if (repeated) *repeated = 0;
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      // emplace keeps the first row for a path; a later one is only counted. Entries that share a
      // Frn get the same path and so count as repeated.
      auto [it, fresh] = rows.emplace(path_of(e.frn), ScanRow{e.is_dir != 0, e.size, e.alloc_size, e.mtime_ms});
      if (!fresh && repeated) ++*repeated;
    }
  }
  return rows;
}

void as_read_from_the_volume(std::map<std::string, ScanRow>& rows, const std::string& root,
                             const std::string& mount_point) {
  for (auto& [path, row] : rows) {
    const std::string full = root + "/" + path;
    struct stat st;
    // lstat looks at the link itself. Paths not found below `root`, such as the "<broken>" ones,
    // are left as they are.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::error_code error;
    const std::string target = fs::read_symlink(full, error).string();
    if (error || target.empty() || target.front() != '/') continue;
    // The added slash keeps a sibling out: with the mount point /mnt/a, the target /mnt/ab lies
    // outside.
    if (target == mount_point || target.starts_with(mount_point + "/")) continue;
    row.is_dir = false;
    row.size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system; a target
    // kept in the inode can give 0.
    row.alloc_size = static_cast<uint64_t>(st.st_blocks) * 512;
  }
}

}  // namespace vorlisk::testing
