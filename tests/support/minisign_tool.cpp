/*
 * Runs the minisign program as a child process to make key pairs, sign data and check signatures,
 * taking the exit code as the verdict. Data passes through files: signing and verifying write
 * their input into the caller's folder, then start the tool on those paths. A key pair must exist
 * first, since both steps name its files.
 */
#include "support/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "codec/base64.h"

extern char** environ;

namespace vorlisk::testing {

int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input, a child that asks for something reads end of file at once
  // instead of waiting for a person.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit code and gives -1, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool minisign_available() { return run_quietly({"minisign", "-v"}) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MinisignKeys::setting() const { return base64_encode(pub_text); }

MinisignKeys make_minisign_keys(const std::string& dir, const std::string& name) {
  MinisignKeys k{dir + "/" + name + ".pub", dir + "/" + name + ".key", {}};
  // -f replaces a pair of the same name; -W leaves out the password, which minisign would
  // otherwise ask for.
  if (run_quietly({"minisign", "-G", "-f", "-W", "-p", k.pub_path, "-s", k.sec_path}) != 0)
    throw std::runtime_error("minisign -G failed");
  k.pub_text = read_file(k.pub_path);
  return k;
}

std::string minisign_sign(const MinisignKeys& keys, const std::string& dir, std::string_view data, bool legacy,
                          const std::string& trusted_comment) {
  // The name is fixed, so calls sharing a folder overwrite each other's files and must not
  // overlap.
  const std::string file = dir + "/to-sign";
  const std::string sig = file + ".minisig";
  write_file(file, data);
  std::vector<std::string> argv = {"minisign", "-S", "-s", keys.sec_path, "-m", file, "-x", sig, "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run_quietly(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

bool minisign_verifies(const MinisignKeys& keys, const std::string& dir, std::string_view data,
                       std::string_view signature_text) {
  const std::string file = dir + "/to-verify";
  write_file(file, data);
  write_file(file + ".minisig", signature_text);
  return run_quietly({"minisign", "-V", "-q", "-p", keys.pub_path, "-m", file, "-x", file + ".minisig"}) == 0;
}

}  // namespace vorlisk::testing
