// The service manager that runs the helper (systemd on this platform): whether it
// started this process, the readiness and status notices of its notify protocol
// (one datagram "KEY=value\n..." to the socket it names in NOTIFY_SOCKET), and
// the stop control, which is SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

// True when the service manager started this process (it names the invocation
// or a notify socket in the environment it gives its services).
bool started_by_service_manager();

// Sends `state` ("READY=1\nSTATUS=running") to the service manager's notify
// socket; success without sending when no socket is named. Errors: the system's
// text.
Status notify_service_manager(std::string_view state);
// The same to a named socket: a path, or "@name" for the abstract namespace.
Status send_service_notice(const std::string& socket_name, std::string_view state);

// Blocks SIGTERM in the calling thread (and so in every thread it starts from
// now on) and runs `handler` once on a thread of its own when SIGTERM arrives.
// Call it before any other thread is started; a thread started earlier that
// lets SIGTERM through hands the signal on to that thread instead of ending the
// process. Errors: the system's text.
Status on_stop_signal(std::function<void()> handler);

}  // namespace vorlisk
