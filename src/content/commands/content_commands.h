// The content-analysis commands (registered here; content search, duplicates and
// the audit have their own files), and `hash_paths`: it hashes a list of files
// on a small pool of worker threads of its own, for verifying duplicate copies. Each worker takes the next
// path with one atomic step, so every path is hashed by exactly one worker; rows
// come back in the order the workers finished them. "hash-progress"
// {"mb":..,"path":..} goes to the pages after every 64 MiB read from one file.
#pragma once

#include <string>
#include <vector>

#include "app/command_table.h"
#include "common/result.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

inline constexpr unsigned MAX_HASH_WORKERS = 8;

// The worker count for a processor count: 4 when it reads as 0, at most 8.
unsigned hash_worker_count(unsigned logical_processors);

// Hashes every path with `workers` threads and answers the JSON array of rows
// [path as requested, hash or "", error text or ""]. Never fails: a path that
// cannot be hashed carries its error text; should no thread start at all, the
// calling thread hashes the paths itself.
std::string hash_paths(const AppHandle& app, const std::vector<std::string>& paths, unsigned workers);

// The command body: reads "paths" (a list of texts).
Result<std::string> cmd_hash_paths(const AppHandle& app, const CommandArgs& args);

// Registers content_search, content_cancel, find_duplicates, hash_paths,
// audit_folder, audit_cancel and trash_collected.
void register_content_commands(CommandTable& table);

}  // namespace vorlisk
