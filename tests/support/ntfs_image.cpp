// Helpers for tests that run the system's NTFS tools: processes without a
// shell, temporary folders, images and their independent listings.
#include "support/ntfs_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorlisk::testing {

CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input) {
  CommandOutput result;
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end of
  // its own input, it would never see end of file there. The copies made by dup2 below do stay
  // open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path, such as one from find_tool.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process holds out_pipe[1], the read loop
  // below cannot reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return result;
  }
  // Input is written from a second thread because a pipe holds a limited amount. With one thread,
  // the child could block on a full output pipe while this side blocks on a full input pipe.
  std::thread writer([fd = in_pipe[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing is what tells the child that its input has ended, also when the input is empty.
    close(fd);
  });
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  // The writer refers to `input` and must be joined before this function returns.
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string ntfs_image_tools_missing() {
#ifndef VORLISK_NTFS_FIXTURE_BUILDER
  return "the NTFS fixture builder was not built (libntfs-3g development files missing)";
#else
  for (const char* tool : {"mkntfs", "ntfsls", "ntfsinfo"}) {
    if (find_tool(tool).empty()) return std::string(tool) + " not installed (package ntfs-3g)";
  }
  return "";
#endif
}

std::string make_ntfs_image(const std::string& path, int mib, const std::vector<std::string>& extra) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return "cannot create " + path;
  }
  // Growing the file writes no data, which keeps it sparse. The cast comes before the
  // multiplication because 2048 MiB is already 2^31 bytes, too many for a 32-bit int.
  std::filesystem::resize_file(path, static_cast<uintmax_t>(mib) * 1024 * 1024);
  std::vector<std::string> argv{find_tool("mkntfs"), "-F", "-q", "-f"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  CommandOutput r = run_command(argv);
  return r.status == 0 ? "" : "mkntfs failed on " + path;
}

std::string populate_ntfs_image(const std::string& image, const std::string& script,
                                std::map<std::string, uint64_t>* numbers) {
#ifndef VORLISK_NTFS_FIXTURE_BUILDER
  (void)image;
  (void)script;
  (void)numbers;
  return "no fixture builder";
#else
  CommandOutput r = run_command({VORLISK_NTFS_FIXTURE_BUILDER, image}, script);
  if (r.status != 0) return "fixture builder failed";
  if (numbers) {
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      // The last tab separates path and number, so a path may hold tabs itself: "a<tab>b<tab>64"
      // stores 64 under "a<tab>b".
      size_t tab = line.rfind('\t');
      if (tab != std::string::npos) (*numbers)[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
    }
  }
  return "";
#endif
}

std::vector<ListedEntry> list_ntfs_image(const std::string& image) {
  // -l: inode, size, date; -R recursive; -a -s every file, system files
  // included; -F "/" after folders. Each folder's listing starts with "./",
  // which gives the folder's own record number.
  CommandOutput r = run_command({find_tool("ntfsls"), "-l", "-R", "-i", "-a", "-s", "-F", image});
  std::vector<ListedEntry> entries;
  // Record 5 is the root folder of an NTFS volume; it serves as parent until the first "./" line
  // names another.
  uint64_t parent = 5;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<inode> <size> <Mon> <day> <hh:mm> <year> <name>"
    std::istringstream fields(line);
    std::string inode, size, month, day, time, year;
    // Lines without these seven fields, such as blank lines and folder headings, are passed over.
    if (!(fields >> inode >> size >> month >> day >> time >> year)) continue;
    if (inode.find_first_not_of("0123456789") != std::string::npos ||
        size.find_first_not_of("0123456789") != std::string::npos || time.find(':') == std::string::npos) {
      continue;
    }
    std::string name;
    // The rest of the line is taken whole so that spaces within a name survive. It starts with the
    // one separating space, and just that one is removed, so a name that begins with a space keeps
    // it.
    std::getline(fields, name);
    if (name.empty() || name[0] != ' ') continue;
    name.erase(0, 1);
    ListedEntry e;
    e.inode = std::stoull(inode);
    e.size = std::stoull(size);
    e.name = name;
    if (!e.name.empty() && e.name.back() == '/') {
      e.is_dir = true;
      e.name.pop_back();
    }
    // "./" has lost its slash by now. Its number becomes the parent of the entries that follow, up
    // to the next such line.
    if (e.name == ".") {
      parent = e.inode;
      continue;
    }
    if (e.name == "..") continue;
    e.parent = parent;
    entries.push_back(e);
  }
  return entries;
}

std::string ntfsinfo_record(const std::string& image, uint64_t inode) {
  return run_command({find_tool("ntfsinfo"), "-i", std::to_string(inode), image}).out;
}

bool NtfsMount::mount(const std::vector<std::string>& options) {
  // A shell is used here for its redirections. run_command reads until its pipe closes, which a
  // driver that stays behind could hold open.
  std::string command = "'" + find_tool("ntfs-3g") + "'";
  for (const std::string& o : options) command += " '" + o + "'";
  command += " '" + image_ + "' '" + mount_point_ + "' >'" + log_ + "' 2>&1 </dev/null";
  mounted_ = std::system(command.c_str()) == 0;
  return mounted_;
}

void NtfsMount::unmount() {
  // Makes a second call do nothing, as when the destructor runs after an explicit unmount().
  if (!mounted_) return;
  ::umount2(mount_point_.c_str(), 0);
  mounted_ = false;
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vorlisk::testing
