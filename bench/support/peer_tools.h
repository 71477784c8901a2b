// What the file-system benchmarks share: the generated folder tree of about
// 505,000 entries (500 folders x 10 sub-folders x 100 files, every tenth file
// with some bytes) kept outside the repository, and the timing of peer programs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorlisk::bench {

// Makes the tree at `root` once (a marker file records that it is complete); a
// folder that holds anything else is refused (generated_folder.h).
bool generate_folder_tree(const std::string& root);

// Where the tree lives unless a benchmark is given another folder:
// /tmp/vorlisk-walk-tree (a small one, -smoke, in a smoke run).
std::string default_folder_tree();

double seconds_since(std::chrono::steady_clock::time_point t0);

// Runs argv with standard output and error on /dev/null; its wall time in
// seconds, or a negative value when it could not run or failed (an exit status
// above `max_ok_status`: 1 for tools that answer "nothing found" with it).
double run_peer(std::vector<std::string> args, int max_ok_status = 0);

// Runs argv with standard error on /dev/null and answers its standard output,
// or nothing when it could not run or failed (as run_peer).
std::optional<std::string> peer_output(std::vector<std::string> args, int max_ok_status = 0);

// The first three fields of /proc/loadavg ("?" when unreadable), to print
// beside a figure.
std::string load_average();

// Whether the shell finds `tool`.
bool have_tool(const char* tool);

// A program timed beside ours: the name looked up on the path, and its argv.
struct Peer {
  std::string tool;
  std::vector<std::string> args;
};

// The best of `runs` whole-process runs of a peer under "nice -n 19 ionice -c 3"
// (our walkers run in background mode too), with "taskset -c <first_processors(2)>"
// when pinned.
struct PeerTime {
  std::string line;      // the peer's own command line, for the report
  bool missing = false;  // not on the path: not run
  double seconds = -1;   // negative: it could not run or failed
};
PeerTime time_peer(const Peer& peer, int runs, bool pinned, int max_ok_status = 0);
// The same at this process's own priority, as a user runs a program and waits
// for it (no nice, no ionice, not pinned).
PeerTime time_peer_as_waited_on(const Peer& peer, int runs, int max_ok_status = 0);

// The shipped executable next to this benchmark's build tree
// (<build>/src/main/vorlisk beside <build>/bench/<area>/<program>), or "" when
// it is not built.
std::string shipped_executable();

// The processors this process was started with (its affinity before the
// first pin, as "taskset" or a shared machine's scheduler gave it), in
// ascending order; every pin below takes processors from this set only, so a
// benchmark never runs on processors it was not given.
const std::vector<unsigned>& inherited_processors();
// The first `count` of them (fewer when the set is smaller) as "taskset -c"
// takes them: "3,5".
std::string first_processors(unsigned count);

// Pins this process (and the threads it starts from now on) to the first two
// processors of the inherited set, as time_peer pins the peers; false (with a
// message) when the system refuses.
bool pin_to_two_processors();
// Pins this process to the first `count` processors of the inherited set and
// prints the set used; false (with a message) when the system refuses.
// unpin_processors gives back the inherited set.
bool pin_to_first_processors(unsigned count);
void unpin_processors();

}  // namespace vorlisk::bench
