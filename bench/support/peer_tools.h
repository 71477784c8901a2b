// What the file-system benchmarks share: the generated folder tree of about
// 505,000 entries (500 folders x 10 sub-folders x 100 files, every tenth file
// with some bytes) kept outside the repository, and the timing of peer programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorlisk::bench {

// Makes the tree at `root` once (a marker file records that it is complete).
bool generate_folder_tree(const std::string& root);

double seconds_since(std::chrono::steady_clock::time_point t0);

// Runs argv with standard output and error on /dev/null; its wall time in
// seconds, or a negative value when it could not run or failed (an exit status
// above `max_ok_status`: 1 for tools that answer "nothing found" with it).
double run_peer(std::vector<std::string> args, int max_ok_status = 0);

// Whether the shell finds `tool`.
bool have_tool(const char* tool);

// Pins this process (and the threads it starts from now on) to processors 0
// and 1, as "taskset -c 0,1" pins the peers; false (with a message) when the
// system refuses.
bool pin_to_two_processors();

}  // namespace vorlisk::bench
