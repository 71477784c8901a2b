/*
 * Builds the folder tree that the file-system benchmarks walk, times outside programs, and chooses
 * the processors that both sides run on. A timing passes through time_peer_after, which looks for
 * the tool, then repeats run_peer and keeps the shortest time. Pinning this process and building
 * the peers' taskset prefix draw on one affinity set, read once and kept, so both get the same
 * processors. That set has to be read before the affinity changes, and the pin functions see to
 * this by asking for it first.
 */
#include "support/peer_tools.h"

#include "support/generated_folder.h"
#include "support/smoke.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vorlisk::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The tree of a smoke run: 5 x 2 x 10.
int top_folders() { return full_or_smoke(500, 5); }
int sub_folders() { return full_or_smoke(10, 2); }
int files_per_folder() { return full_or_smoke(100, 10); }


}  // namespace

std::string default_folder_tree() {
  return full_or_smoke<std::string>("/tmp/vorlisk-walk-tree", "/tmp/vorlisk-walk-tree-smoke");
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool generate_folder_tree(const std::string& root) {
  const GeneratedFolder state = prepare_generated_folder(root, ".complete");
  // Complete data is used as it stands and a refused folder is left alone; neither reaches the
  // loops below.
  if (state != GeneratedFolder::empty) return state == GeneratedFolder::complete;
  std::printf("generating %s ...\n", root.c_str());
  auto t0 = Clock::now();
  for (int a = 0; a < top_folders(); ++a) {
    std::string top = root + "/dir" + std::to_string(a);
    for (int b = 0; b < sub_folders(); ++b) {
      std::string sub = top + "/sub" + std::to_string(b);
      fs::create_directories(sub);
      for (int f = 0; f < files_per_folder(); ++f) {
        // Every third name, starting with file-0, ends in .dat, and the two after it in .txt.
        std::string file = sub + "/file-" + std::to_string(f) + (f % 3 ? ".txt" : ".dat");
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return false;
        // Sets a length without writing data: files 0, 10 and 20 become 1,000, 11,000 and 21,000
        // bytes long, and the files between them stay empty.
        if (f % 10 == 0 && ftruncate(fd, (f + 1) * 1000) != 0) return false;
        close(fd);
      }
    }
  }
  // The early returns above skip this, so a tree that failed midway keeps its at-work mark and is
  // emptied by the next run.
  if (!finish_generated_folder(root, ".complete")) return false;
  std::printf("generated in %.1f s\n", seconds_since(t0));
  return true;
}

double run_peer(std::vector<std::string> args, int max_ok_status) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // list ends with a null pointer, as the spawn call requires.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Started just before the spawn and read after the wait, so the peer's start and exit are part
  // of its time.
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double t = seconds_since(t0);
  // A peer ended by a signal has not exited and counts as failed. With max_ok_status 1, exit
  // status 1 still gives a time and 2 gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) <= max_ok_status ? t : -1;
}

std::optional<std::string> peer_output(std::vector<std::string> args, int max_ok_status) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate has to be made before the child closes both original pipe ends; output then
  // flows through descriptor 1 alone.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  // The output is drained before the wait, since a child blocked on a full pipe would never exit.
  // The end of the data is seen only because the parent has closed its own write end. An
  // interrupted read is retried.
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > max_ok_status) return std::nullopt;
  return out;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char a[32], b[32], c[32];
  // The width 31 leaves room for the closing null in each 32-byte array.
  const bool read = std::fscanf(f, "%31s %31s %31s", a, b, c) == 3;
  std::fclose(f);
  return read ? std::string(a) + " " + b + " " + c : "?";
}

bool have_tool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

namespace {

// The best of `runs` runs of the peer's command line after `prefix`.
PeerTime time_peer_after(std::vector<std::string> prefix, const Peer& peer, int runs, int max_ok_status) {
  // Seconds starts at -1, so the early returns below report a missing or failed peer without
  // setting it.
  PeerTime timed;
  for (const std::string& a : peer.args) timed.line += (timed.line.empty() ? "" : " ") + a;
  if (!have_tool(peer.tool.c_str())) {
    timed.missing = true;
    return timed;
  }
  std::vector<std::string> args = std::move(prefix);
  args.insert(args.end(), peer.args.begin(), peer.args.end());
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t = run_peer(args, max_ok_status);
    // One failed run discards the times of the earlier ones.
    if (t < 0) return timed;
    best = std::min(best, t);
  }
  timed.seconds = best;
  return timed;
}

}  // namespace

PeerTime time_peer(const Peer& peer, int runs, bool pinned, int max_ok_status) {
  std::vector<std::string> prefix = {"nice", "-n", "19", "ionice", "-c", "3"};
  // With inherited processors 3, 5 and 7, a pinned "du -s" becomes "nice -n 19 ionice -c 3 taskset
  // -c 3,5 du -s". The starting of these wrappers is within the measured time.
  if (pinned) prefix.insert(prefix.end(), {"taskset", "-c", first_processors(2)});
  return time_peer_after(std::move(prefix), peer, runs, max_ok_status);
}

PeerTime time_peer_as_waited_on(const Peer& peer, int runs, int max_ok_status) {
  return time_peer_after({}, peer, runs, max_ok_status);
}

std::string shipped_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // Three steps up from /b/bench/walk/bench_walk reach /b, which gives /b/src/main/vorlisk.
  const fs::path exe = self.parent_path().parent_path().parent_path() / "src" / "main" / "vorlisk";
  return fs::exists(exe, ec) ? exe.string() : "";
}

namespace {
// The affinity at the first call: taken before any pin, since every pin goes
// through inherited_processors().
const cpu_set_t& inherited_set() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) {
      // When the affinity cannot be read, processors from 0 upwards stand in for it. The library
      // may answer 0 for an unknown count, hence at least one.
      for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k) CPU_SET(k, &s);
    }
    return s;
  }();
  return set;
}
}  // namespace

const std::vector<unsigned>& inherited_processors() {
  static const std::vector<unsigned> processors = [] {
    std::vector<unsigned> list;
    const cpu_set_t& set = inherited_set();
    for (unsigned k = 0; k < CPU_SETSIZE; ++k) {
      if (CPU_ISSET(k, &set)) list.push_back(k);
    }
    return list;
  }();
  return processors;
}

std::string first_processors(unsigned count) {
  const std::vector<unsigned>& all = inherited_processors();
  std::string list;
  // A count above the set's size simply takes them all; CPU_SETSIZE is passed for that purpose
  // when the pin is reported.
  for (size_t k = 0; k < all.size() && k < count; ++k) {
    if (!list.empty()) list += ',';
    list += std::to_string(all[k]);
  }
  return list;
}

bool pin_to_first_processors(unsigned count) {
  const std::vector<unsigned>& all = inherited_processors();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t k = 0; k < all.size() && k < count; ++k) CPU_SET(all[k], &set);
  // Process id 0 means the calling thread. Threads already running keep their affinity, so pin
  // before starting workers.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    return false;
  }
  std::printf("pinned to processor%s %s (the first %u of the %zu inherited: %s)\n", CPU_COUNT(&set) == 1 ? "" : "s",
              first_processors(count).c_str(), static_cast<unsigned>(CPU_COUNT(&set)), all.size(),
              first_processors(CPU_SETSIZE).c_str());
  return true;
}

void unpin_processors() {
  // Without an earlier pin or query, this reads the current affinity and sets the same one again.
  const cpu_set_t& set = inherited_set();
  sched_setaffinity(0, sizeof set, &set);
}

bool pin_to_two_processors() { return pin_to_first_processors(2); }

}  // namespace vorlisk::bench
