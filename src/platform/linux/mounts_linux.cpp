/*
 * Reads the two mount tables the kernel shows this process and passes their whole text to the
 * parsers; an unreadable table yields an empty list.
 */
#include <fstream>
#include <sstream>

#include "platform/mounts.h"

namespace vorlisk {

std::vector<MountEntry> read_mount_table() {
  std::ifstream in("/proc/self/mounts");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str());
}

std::vector<std::string> read_mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_points(text.str());
}

}  // namespace vorlisk
