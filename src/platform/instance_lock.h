// One desktop instance per user, and the hand-over between an exiting and a
// starting instance.
//
// Single instance: the first instance listens on a Unix stream socket
// (`instance_socket_path`, in $XDG_RUNTIME_DIR, in a folder only the user can
// enter); a later start connects, sends its argument list and working folder,
// and ends. The listener takes a message only from a peer of the expected uid
// (SO_PEERCRED); anything else is closed unread. A socket file left by a dead
// instance (a connect is refused) is replaced. Every look at the socket up to
// the bind, and the removal of the socket, happen under an exclusive flock on
// "{socket}.lock", so two first starts at once make one instance.
//
// Shutdown mark: a shared flock on `shutdown_mark_path`, in the same private
// folder, taken by an exiting instance and held (the descriptor never closed)
// until the process ends, when the kernel drops it. A starting instance waits
// while an exclusive try fails. No other user can enter the folder, so no one
// else can hold or plant the mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/accounts.h"  // current_user_id

namespace vorlisk {

struct InstanceMessage {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// "{$XDG_RUNTIME_DIR}/vorlisk" ("{$XDG_RUNTIME_DIR}/vorlisk-{uid}" when that
// folder belongs to another account, as for an elevated start; /tmp/vorlisk-{uid}
// when the variable is unset), none when no folder can be named. Made with mode
// 0700 when missing; used only while it belongs to this user and is closed to
// everyone else (in /tmp another account may have made it first).
std::optional<std::string> runtime_folder();
// The runtime folder, made when missing; an error when it is not private to
// this user.
Result<std::string> private_runtime_folder();
// "{runtime_folder}/instance.sock".
std::optional<std::string> instance_socket_path();
// "{runtime_folder}/shutdown.lock".
std::optional<std::string> shutdown_mark_path();

class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Names the handler of later starts' messages. A message taken while there
  // is none waits (it has been acknowledged: its start ends as handed over)
  // and is handed, in the order taken, to the handler once it is set, so a
  // start that comes while the first instance is still building its windows
  // is not lost.
  virtual void set_handler(std::function<void(InstanceMessage)> on_message) = 0;
};

struct InstanceClaim {
  // Set when this process is the first instance: messages arrive on a thread
  // of the listener until it is destroyed.
  std::unique_ptr<InstanceListener> listener;
  // True when a running instance took this start's message.
  bool handed_over = false;
};

// Claims the socket or hands `message` to the instance that holds it.
// `on_message` may be empty, the handler named later by `set_handler`.
// `expected_uid` is the uid whose peers are served (the process's own in the
// program; tests name another to see a refusal).
Result<InstanceClaim> claim_single_instance(const std::string& socket_path, const InstanceMessage& message,
                                            std::function<void(InstanceMessage)> on_message,
                                            uint32_t expected_uid);

// Sends `message` to the instance on `socket_path`; an error when none accepts.
Status send_to_instance(const std::string& socket_path, const InstanceMessage& message);


// Takes the mark at `path` and keeps it for the rest of the process; again in
// the same process changes nothing. Failures (a folder that is not private)
// are ignored.
void hold_shutdown_mark(const std::string& path);
// Whether a live process holds the mark; a mark outside a private folder of
// this user never counts.
bool shutdown_mark_present(const std::string& path);
// Waits while the mark is present, at most `timeout`; answers the time waited,
// none when the mark was not there at all.
std::optional<std::chrono::milliseconds> wait_for_shutdown_mark(const std::string& path,
                                                                std::chrono::milliseconds timeout);

}  // namespace vorlisk
