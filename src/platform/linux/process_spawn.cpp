// posix_spawnp with the standard handles inherited; /proc/self/exe for our path.
#include "platform/process_spawn.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os_error.h"

// POSIX leaves it to the program to declare environ; it is passed on below so that the child gets
// this process's environment.
extern char** environ;

namespace vorlisk {

Result<std::string> current_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return make_error(os_error_text(errno));
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
  // counts as too long.
  if (static_cast<size_t>(n) >= sizeof buf) return make_error(os_error_text(ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The casts only satisfy the char* interface. The pointers borrow from program and args, which
  // outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error code instead of setting errno.
  if (err != 0) return make_error(os_error_text(err));
  return {};
}

}  // namespace vorlisk
