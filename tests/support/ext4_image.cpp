#include "support/ext4_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>

#include "support/ntfs_image.h"

namespace vorlisk::testing {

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
  const bool sized = ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
  close(fd);
  if (!sized) return "cannot size " + image;
  std::vector<std::string> argv{find_tool("mke2fs"), "-q", "-F"};
  argv.insert(argv.end(), options.begin(), options.end());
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
  std::unordered_map<Frn, Node> nodes;
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) nodes[e.frn] = Node{e.parent_frn, std::string(segment.name(e))};
  }
  auto path_of = [&](Frn frn) {
    std::string path;
    size_t steps = 0;
    while (frn != ROOT_FRN) {
      auto it = nodes.find(frn);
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
      auto [it, fresh] = rows.emplace(path_of(e.frn), ScanRow{e.is_dir != 0, e.size, e.alloc_size, e.mtime_ms});
      if (!fresh && repeated) ++*repeated;
    }
  }
  return rows;
}

}  // namespace vorlisk::testing
