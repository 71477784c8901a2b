// The command table and the hand-over. The bodies live with their subsystems;
// this file only reads the state argument they need and routes.
#include "main/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>

#include "main/cache_file.h"
#include "main/hash_commands.h"
#include "main/quick_search.h"
#include "main/registry.h"
#include "main/result_rows.h"
#include "main/runtime.h"
#include "main/scan_commands.h"
#include "main/search_command.h"
#include "main/shell_commands.h"
#include "shell/desktop_commands.h"

namespace vorlisk {
namespace {

// Replies are JSON text, so a command with nothing to return still answers with a successful
// `null`; the caller can tell it from an error.
CommandReply null_reply() { return std::string("null"); }

// Each row pairs a page-visible name with the place its body runs: Main runs in the caller's
// thread before invoke_handler returns, Task is posted to app.tasks(). A row whose body is nullptr
// is listed by command_table() but is refused by invoke_handler exactly like an unknown name.
// Lookup is by name and the first match wins, so names must stay unique while their order is free.
const CommandSpec COMMANDS[] = {
    {"search", RunMode::Task, [](const AppHandle& app, const CommandArgs& a) { return cmd_search(app.state(), a); }},
    {"quick_search", RunMode::Task,
     [](const AppHandle& app, const CommandArgs& a) { return cmd_quick_search(app.state(), a); }},
    {"sort_results", RunMode::Task,
     [](const AppHandle& app, const CommandArgs& a) { return cmd_sort_results(app.state(), a); }},
    {"fetch_results", RunMode::Task,
     [](const AppHandle& app, const CommandArgs& a) { return cmd_fetch_results(app.state(), a); }},
    {"scan_drive", RunMode::Task, [](const AppHandle& app, const CommandArgs& a) { return cmd_scan_drive(app, a); }},
    {"scan_path", RunMode::Task, [](const AppHandle& app, const CommandArgs& a) { return cmd_scan_path(app, a); }},
    {"forget_volume", RunMode::Main,
     [](const AppHandle& app, const CommandArgs& a) -> CommandReply {
       // A missing or mistyped `vol` ends the call here with the reader's error, before any index
       // state is touched.
       auto vol = ArgReader("forget_volume", a).u32("vol");
       if (!vol) return std::move(vol).take_error();
       return cmd_forget_volume(app.state(), *vol);
     }},
    {"has_caches", RunMode::Main, [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_has_caches(); }},
    {"list_indexed", RunMode::Main,
     [](const AppHandle& app, const CommandArgs&) -> CommandReply { return cmd_list_indexed(app.state()); }},
    {"list_volumes", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_list_volumes(); }},
    {"is_elevated", RunMode::Main,
     [](const AppHandle& app, const CommandArgs&) -> CommandReply { return cmd_is_elevated(app.is_elevated()); }},
    {"helper_running", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_helper_running(); }},
    {"cloud_offline", RunMode::Main, [](const AppHandle&, const CommandArgs& a) { return cmd_cloud_offline(a); }},
    {"platform_info", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_platform_info(); }},
    {"full_disk_access", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return std::string("true"); }},
    {"open_fda_settings", RunMode::Main, [](const AppHandle&, const CommandArgs&) { return null_reply(); }},
    {"pick_folder", RunMode::Task, [](const AppHandle&, const CommandArgs&) { return null_reply(); }},
    {"open_path", RunMode::Main, nullptr},
    {"reveal_path", RunMode::Main, nullptr},
    {"list_excludes", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_list_excludes(); }},
    {"add_exclude", RunMode::Main,
     [](const AppHandle& app, const CommandArgs& a) { return cmd_add_exclude(app.state(), a); }},
    {"remove_exclude", RunMode::Main,
     [](const AppHandle& app, const CommandArgs& a) { return cmd_remove_exclude(app.state(), a); }},
    {"get_keeper_rules", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) -> CommandReply { return cmd_get_keeper_rules(); }},
    {"set_keeper_rules", RunMode::Main, [](const AppHandle&, const CommandArgs& a) { return cmd_set_keeper_rules(a); }},
    {"hide_spotlight", RunMode::Main, [](const AppHandle&, const CommandArgs&) { return cmd_hide_spotlight(); }},
    {"restart_app", RunMode::Main, [](const AppHandle&, const CommandArgs&) { return cmd_restart_app(); }},
    {"relaunch_elevated", RunMode::Main,
     [](const AppHandle&, const CommandArgs&) { return cmd_relaunch_elevated(); }},
    {"check_update", RunMode::Task, nullptr},
    {"install_update", RunMode::Task, nullptr},
    {"helper_install", RunMode::Task, nullptr},
    {"set_space_gen", RunMode::Main, nullptr},
    {"list_dir", RunMode::Task, nullptr},
    {"dir_tree", RunMode::Task, nullptr},
    {"top_files", RunMode::Task, nullptr},
    {"result_map", RunMode::Task, nullptr},
    {"locate_path", RunMode::Main, nullptr},
    {"find_empty_dirs", RunMode::Main, nullptr},
    {"delete_paths", RunMode::Main, nullptr},
    {"content_search", RunMode::Task, nullptr},
    {"content_cancel", RunMode::Main, nullptr},
    {"find_duplicates", RunMode::Task, nullptr},
    {"hash_paths", RunMode::Task, [](const AppHandle& app, const CommandArgs& a) { return cmd_hash_paths(app, a); }},
    {"audit_folder", RunMode::Task, nullptr},
    {"audit_cancel", RunMode::Main, nullptr},
};
// Adding or removing a row without changing COMMAND_COUNT stops the build, which keeps the table
// and the declared count together.
static_assert(std::size(COMMANDS) == COMMAND_COUNT);

// A body that throws must not take the worker or the main loop with it; the page
// gets a failure instead of a call that never answers.
CommandReply run_body(const CommandSpec& spec, const AppHandle& app, const CommandArgs& args) {
  // Only the body runs inside the try. An exception thrown by the reply callback is raised in
  // invoke_handler or in the posted task and is not turned into an error reply.
  try {
    return spec.body(app, args);
  } catch (const std::exception& e) {
    // The command's name goes in front of the exception's own text, so the page can tell which
    // call failed.
    return make_error(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no readable text, so the name is all
    // that can be reported.
    return make_error(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

// The span points at the static array, so it stays valid for the whole run.
std::span<const CommandSpec> command_table() { return COMMANDS; }

// A linear scan comparing whole names, case-sensitive. The returned pointer refers to the static
// array, which is why a posted task may keep it after the caller has returned.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : COMMANDS)
    if (spec.name == name) return &spec;
  return nullptr;
}

// Used for names missing from the table and for rows without a body alike, so the two look the
// same to the page.
std::string command_not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

// Answers whether the command was accepted. On false the reply callback is dropped without being
// called, and the caller must report the failure itself; on true the reply comes from this
// function (Main) or from the posted task (Task).
bool invoke_handler(const AppHandle& app, std::string_view /*window*/, std::string_view name, CommandArgs args,
                    ReplyFn reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec || !spec->body) return false;
  if (spec->mode == RunMode::Main) {
    // The reply has already been delivered when a Main command returns true, so callers must be
    // ready for their callback to run inside this call.
    reply(run_body(*spec, app, args));
    return true;
  }
  // The task can outlive this call, so it owns what it uses: a copy of the handle, and the moved
  // arguments and callback. `name` is a view into the caller's text and is not captured; error
  // texts take the name from the table row instead.
  app.tasks().post([app, spec, args = std::move(args), reply = std::move(reply)]() mutable {
    reply(run_body(*spec, app, args));
  });
  return true;
}

// Turns the callback form into a blocking call: the calling thread waits until the reply arrives.
// For a Task command it must therefore not be a thread that the task runner needs to make
// progress.
CommandReply invoke_command(const AppHandle& app, std::string_view window, std::string_view name, CommandArgs args) {
  // A promise can only be moved, so it is held by a shared pointer; that lets the callback be
  // copied and keeps the promise alive until the reply is set, even in another thread.
  auto done = std::make_shared<std::promise<CommandReply>>();
  auto future = done->get_future();
  // A refused command never sets the promise, so the error is returned here without waiting on the
  // future.
  if (!invoke_handler(app, window, name, std::move(args), [done](CommandReply r) { done->set_value(std::move(r)); }))
    return make_error(command_not_found_text(name));
  // For a Main command the value is already set and this returns at once; for a Task command it
  // waits for the worker.
  return future.get();
}

}  // namespace vorlisk
