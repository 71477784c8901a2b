// The shared state of one call lives on the calling thread's stack; the workers
// are joined before it goes, so they only borrow it.
#include "content/commands/content_commands.h"

#include "content/commands/audit_command.h"
#include "content/commands/content_jobs.h"
#include "content/commands/content_search_command.h"
#include "content/commands/duplicates_command.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/path_check.h"
#include "common/worker_start.h"
#include "content/file_hash.h"
#include "platform/drive_paths.h"
#include "json/json_writer.h"
#include "app/runtime.h"
#include "query/query_state.h"
#include "platform/platform_info.h"
#include "platform/process_control.h"

namespace vorlisk {
namespace {

struct HashRow {
  std::string path;
  std::string hash;
  std::string error;
};

struct HashJob {
  const AppHandle& app;
  const std::vector<std::string>& paths;
  std::atomic<size_t> next{0};
  std::mutex rows_lock;
  std::vector<HashRow> rows;
};

void hash_worker(HashJob& job, std::thread::id caller) {
  // Background mode only on a thread of its own, which ends with the job: leaving
  // it cannot give an unprivileged process its priority back.
  if (std::this_thread::get_id() != caller) job.app.platform().processes().enter_background_mode();
  for (;;) {
    size_t i = job.next.fetch_add(1);
    if (i >= job.paths.size()) return;
    const std::string& path = job.paths[i];
    // The files of the indexes have absolute paths of this machine or of a
    // mapped drive (which the platform reads through its mount or from the
    // volume's own records); anything else would be looked for in the working
    // folder, another file than the one shown.
    Result<std::string> hash = make_error(friendly_io_error(IoError{ENOENT, {}}));
    if (is_system_path(path) || (is_drive_path(path) && !holds_nul(path))) hash = hash_file(job.app.platform().files(), path, [&](uint64_t total) {
      std::string payload;
      JsonObjectWriter obj(payload);
      write_u64_field(obj, "mb", total >> 20);
      write_string_field(obj, "path", path);
      end_json_object(obj);
      (void)job.app.emit_event("hash-progress", payload);
    });
    HashRow row{path, hash ? *hash : std::string(), hash ? std::string() : hash.error()};
    std::lock_guard guard(job.rows_lock);
    job.rows.push_back(std::move(row));
  }
}

}  // namespace

ContentContext content_context(const AppHandle& app) {
  AppState& state = app.state();
  return ContentContext{state.volumes,
                        state.areas.get<QueryState>().results,
                        state.areas.get<ContentJobs>(),
                        app.blocking(),
                        app.platform(),
                        app.clock(),
                        [app](std::string_view event, std::string_view payload) {
                          return app.emit_event(event, payload);
                        }};
}

unsigned hash_worker_count(unsigned logical_processors) {
  if (logical_processors == 0) return 4;
  return std::min(logical_processors, MAX_HASH_WORKERS);
}

std::string hash_paths(const AppHandle& app, const std::vector<std::string>& paths, unsigned workers) {
  HashJob job{app, paths, {}, {}, {}};
  job.rows.reserve(paths.size());
  // Should not one thread start, the calling thread hashes, so that the call
  // still answers every path.
  const std::thread::id caller = std::this_thread::get_id();
  run_on_workers(workers, [&job, caller] { hash_worker(job, caller); });
  std::string out;
  JsonArrayWriter array(out);
  for (const auto& row : job.rows) {
    std::string& buf = array.next();
    JsonArrayWriter cells(buf);
    append_json_string(cells.next(), row.path);
    append_json_string(cells.next(), row.hash);
    append_json_string(cells.next(), row.error);
    cells.end();
  }
  array.end();
  return out;
}

Result<std::string> cmd_hash_paths(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("hash_paths", args);
  const std::vector<std::string> paths = reader.text_list("paths");
  if (auto err = reader.error()) return *err;
  return hash_paths(app, paths, hash_worker_count(logical_processor_count()));
}

void register_content_commands(CommandTable& table) {
  table.add({"content_search", RunMode::Task, cmd_content_search});
  table.add({"content_cancel", RunMode::Main, cmd_content_cancel});
  table.add({"find_duplicates", RunMode::Task, cmd_find_duplicates});
  table.add({"hash_paths", RunMode::Task, cmd_hash_paths});
  table.add({"audit_folder", RunMode::Task, cmd_audit_folder});
  table.add({"audit_cancel", RunMode::Main, cmd_audit_cancel});
  table.add({"trash_collected", RunMode::Task, cmd_trash_collected});
}

}  // namespace vorlisk
