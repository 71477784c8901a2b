#include "support/peer_tools.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace vorlisk::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int TOP_FOLDERS = 500;
constexpr int SUB_FOLDERS = 10;
constexpr int FILES_PER_FOLDER = 100;

}  // namespace

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool generate_folder_tree(const std::string& root) {
  std::string marker = root + "/.complete";
  if (fs::exists(marker)) return true;
  std::printf("generating %s ...\n", root.c_str());
  fs::remove_all(root);
  auto t0 = Clock::now();
  for (int a = 0; a < TOP_FOLDERS; ++a) {
    std::string top = root + "/dir" + std::to_string(a);
    for (int b = 0; b < SUB_FOLDERS; ++b) {
      std::string sub = top + "/sub" + std::to_string(b);
      fs::create_directories(sub);
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        std::string file = sub + "/file-" + std::to_string(f) + (f % 3 ? ".txt" : ".dat");
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return false;
        if (f % 10 == 0 && ftruncate(fd, (f + 1) * 1000) != 0) return false;
        close(fd);
      }
    }
  }
  int fd = open(marker.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return false;
  close(fd);
  std::printf("generated in %.1f s\n", seconds_since(t0));
  return true;
}

double run_peer(std::vector<std::string> args, int max_ok_status) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double t = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= max_ok_status ? t : -1;
}

bool have_tool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool pin_to_two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    return false;
  }
  return true;
}

}  // namespace vorlisk::bench
