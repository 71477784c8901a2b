// The hand-over of a call to its command's body. The rows live with their
// subsystems (src/<area>/commands/), which register them.
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>

#include "app/runtime.h"

namespace vorlisk {
namespace {

// A body that throws must not take the worker or the main loop with it; the page
// gets a failure instead of a call that never answers.
CommandReply run_body(const CommandSpec& spec, const AppHandle& app, const CommandArgs& args) {
  try {
    return spec.body(app, args);
  } catch (const std::exception& e) {
    return make_error(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    return make_error(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

bool invoke_handler(const AppHandle& app, const CommandTable& table, std::string_view /*window*/,
                    std::string_view name, CommandArgs args, ReplyFn reply) {
  const CommandSpec* found = table.find(name);
  if (!found) return false;
  if (found->mode == RunMode::Main) {
    reply(run_body(*found, app, args));
    return true;
  }
  // `app = app`: a copy of its own (not const, as a plain capture of the
  // reference would be), which the task can let go of.
  app.tasks().post([app = app, spec = *found, args = std::move(args), reply = std::move(reply)]() mutable {
    CommandReply answer = run_body(spec, app, args);
    // The task lets go of the application before it answers: a caller that
    // drops its handle on the answer then holds the last one, and the
    // application ends on its thread (joining the workers) rather than on this
    // worker, which would be left running detached past the caller's end.
    { AppHandle released = std::move(app); }
    reply(std::move(answer));
  });
  return true;
}

CommandReply invoke_command(const AppHandle& app, const CommandTable& table, std::string_view window,
                            std::string_view name, CommandArgs args) {
  auto done = std::make_shared<std::promise<CommandReply>>();
  auto future = done->get_future();
  if (!invoke_handler(app, table, window, name, std::move(args), [done](CommandReply r) { done->set_value(std::move(r)); }))
    return make_error(command_not_found_text(name));
  return future.get();
}

}  // namespace vorlisk
