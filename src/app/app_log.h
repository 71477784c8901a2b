// The application log: `updater.log` in the state folder (app_state_dir), one line
// "{timestamp} [{pid}] {text}" per event of the desktop application's lifecycle
// and updates, moved aside to `updater.log.1` once it grows past 1 MiB. Logging
// never fails its caller: every failure silently drops the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk {

inline constexpr uint64_t APP_LOG_ROTATE_BYTES = 1048576;

// Appends one line with the current UTC time and this process's id to the log of
// the data folder `data_dir` (none: the line is dropped).
void append_app_log(const std::optional<std::string>& data_dir, std::string_view text);

// The same into the log of folder `dir` (created when missing) with a given
// time (seconds since 1970 UTC; earlier instants are written as 1970) and id.
void append_app_log_in(const std::string& dir, int64_t unix_seconds, unsigned long pid, std::string_view text);

// "YYYY-MM-DD hh:mm:ssZ" of an instant in whole seconds since 1970 UTC.
std::string format_log_timestamp(int64_t unix_seconds);
// "{timestamp} [{pid}] {text}\n"; the text is written unchanged.
std::string format_log_line(int64_t unix_seconds, unsigned long pid, std::string_view text);

// An argument list in the log's debug form: ["--hidden", "C:\\temp"], each
// argument quoted, backslash and quote escaped, tab, CR and LF as \t \r \n, other
// control characters as \u{hex}; [] when empty.
std::string debug_list(const std::vector<std::string>& args);

}  // namespace vorlisk
