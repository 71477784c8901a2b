// The command dispatcher: every call of a page reaches the back end here as
// (window label, command name, JSON arguments), and the command answers once with
// JSON text or an error text.
//
// The name must be a command's name in the table exactly (byte for byte). A
// main-mode command runs on the calling thread (the main thread) and has replied
// before invoke_handler returns; a task-mode command is moved with its arguments
// and its reply channel onto the runtime's task workers and invoke_handler returns
// at once (the commands with a long blocking part hand it to the blocking pool
// themselves). Arguments are read inside the command's own run, so an argument
// error is its reply and its body never starts. The window label is access data
// that the dispatcher passes on and never consults; every command may be called
// from either window.
//
// A name that is no command of the table is not handled: invoke_handler
// releases the call unanswered and returns false, and the carrier answers
// command_not_found_text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

using ReplyFn = std::function<void(CommandReply)>;

// Dispatches one call; true when the command was handled (answered, or to be
// answered by its task). `reply` is called exactly once for a handled call. A
// task keeps its own copy of the command's row, so the table need not outlive it,
// and lets go of its copy of the application before it answers, so a caller
// that drops its handle on the answer ends the application on its own thread.
bool invoke_handler(const AppHandle& app, const CommandTable& table, std::string_view window, std::string_view name,
                    CommandArgs args, ReplyFn reply);

// Dispatches one call and waits for its reply; an unhandled name answers
// command_not_found_text. For tests and for carriers that answer synchronously.
// Must not be called from a task worker (it could wait on its own queue).
CommandReply invoke_command(const AppHandle& app, const CommandTable& table, std::string_view window,
                            std::string_view name, CommandArgs args);

// "command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace vorlisk
