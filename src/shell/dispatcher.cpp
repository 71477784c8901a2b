// The command table's declaration and the hand-over. The bodies live with their
// subsystems (src/<area>/commands/) and register themselves by name.
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>

#include "app/runtime.h"

namespace vorlisk {
namespace {

// The mode picks the thread: invoke_handler runs a Main body at once on the calling thread and
// posts a Task body to the application's tasks. The rows here carry no body, and a command whose
// body is still missing is treated like an unknown name.
const CommandSpec COMMANDS[] = {
    {"search", RunMode::Task},
    {"quick_search", RunMode::Task},
    {"sort_results", RunMode::Task},
    {"fetch_results", RunMode::Task},
    {"scan_drive", RunMode::Task},
    {"scan_path", RunMode::Task},
    {"forget_volume", RunMode::Main},
    {"has_caches", RunMode::Main},
    {"list_indexed", RunMode::Main},
    {"list_volumes", RunMode::Main},
    {"is_elevated", RunMode::Main},
    {"helper_running", RunMode::Main},
    {"cloud_offline", RunMode::Main},
    {"platform_info", RunMode::Main},
    {"full_disk_access", RunMode::Main},
    {"open_fda_settings", RunMode::Main},
    {"pick_folder", RunMode::Task},
    {"open_path", RunMode::Main},
    {"reveal_path", RunMode::Main},
    {"list_excludes", RunMode::Main},
    {"add_exclude", RunMode::Main},
    {"remove_exclude", RunMode::Main},
    {"get_keeper_rules", RunMode::Main},
    {"set_keeper_rules", RunMode::Main},
    {"hide_spotlight", RunMode::Main},
    {"restart_app", RunMode::Main},
    {"relaunch_elevated", RunMode::Main},
    {"check_update", RunMode::Task},
    {"install_update", RunMode::Task},
    {"helper_install", RunMode::Task},
    {"set_space_gen", RunMode::Main},
    {"list_dir", RunMode::Task},
    {"dir_tree", RunMode::Task},
    {"top_files", RunMode::Task},
    {"result_map", RunMode::Task},
    {"locate_path", RunMode::Main},
    {"find_empty_dirs", RunMode::Main},
    {"delete_paths", RunMode::Main},
    {"content_search", RunMode::Task},
    {"content_cancel", RunMode::Main},
    {"find_duplicates", RunMode::Task},
    {"hash_paths", RunMode::Task},
    {"audit_folder", RunMode::Task},
    {"audit_cancel", RunMode::Main},
};
// Adding or removing a row means changing COMMAND_COUNT with it, or the build stops here.
static_assert(std::size(COMMANDS) == COMMAND_COUNT);

// A body that throws must not take the worker or the main loop with it; the page
// gets a failure instead of a call that never answers.
CommandReply run_body(const CommandSpec& spec, const AppHandle& app, const CommandArgs& args) {
  try {
    return spec.body(app, args);
  } catch (const std::exception& e) {
    // The exception's text goes into the reply after the command's name; a thrown value of another
    // type has no text to pass on, so the clause below reports the name alone.
    return make_error(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    return make_error(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

std::span<const CommandSpec> declared_commands() { return COMMANDS; }

CommandTable make_command_table() { return CommandTable(COMMANDS); }

std::string command_not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

bool invoke_handler(const AppHandle& app, const CommandTable& table, std::string_view /*window*/,
                    std::string_view name, CommandArgs args, ReplyFn reply) {
  const CommandSpec* found = table.find(name);
  // On false, reply has not been called and never will be, so the caller has to produce the answer
  // itself.
  if (!found || !found->body) return false;
  if (found->mode == RunMode::Main) {
    // A Main command has replied by the time this function returns true.
    reply(run_body(*found, app, args));
    return true;
  }
  // The job may run after this call has returned, so it owns everything it uses: a copy of the
  // spec instead of a pointer into the table, and the moved arguments and callback.
  app.tasks().post([app, spec = *found, args = std::move(args), reply = std::move(reply)]() mutable {
    reply(run_body(spec, app, args));
  });
  return true;
}

CommandReply invoke_command(const AppHandle& app, const CommandTable& table, std::string_view window,
                            std::string_view name, CommandArgs args) {
  // Shared with the callback, so the promise outlives whichever side finishes first, the waiting
  // caller or the worker still inside set_value.
  auto done = std::make_shared<std::promise<CommandReply>>();
  auto future = done->get_future();
  // A refused command never fulfils the promise, and waiting on the future would block for good;
  // hence the return before get().
  if (!invoke_handler(app, table, window, name, std::move(args), [done](CommandReply r) { done->set_value(std::move(r)); }))
    return make_error(command_not_found_text(name));
  // Blocks the calling thread until a Task command has replied; for a Main command the value is
  // already there.
  return future.get();
}

}  // namespace vorlisk
