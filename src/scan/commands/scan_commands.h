// The commands of indexed locations: `scan_drive`, `scan_path`, `forget_volume`,
// `list_indexed` and `has_caches`. The scan commands `scan_drive` and `scan_path`. Each runs on a task worker: it
// starts the progress emitter, runs the scan as a job on the blocking pool and
// awaits it, stops the emitter, registers the index (absorbing nested roots),
// starts live monitoring for a drive whose change journal was found, starts the
// cache save and answers the location's ScanStats as JSON.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "json/arg_reader.h"
#include "scan/commands/progress_emitter.h"

namespace vorlisk {

class AppHandle;

// The scans that the commands run inside their blocking job. Empty members mean
// the real drive and folder scans; tests put fakes in.
struct Scanners {
  std::function<Result<VolumeIndex>(char32_t letter, ScanProgress& progress)> drive;
  std::function<Result<VolumeIndex>(std::string_view path, ScanProgress& progress)> folder;
  std::chrono::milliseconds progress_period = SCAN_PROGRESS_PERIOD;
};

// `scan_drive` with its decoded argument: the letter is upper-cased when it is
// a-z, other characters pass unchanged (root "{letter}:") down to the scan, whose
// last fallback's text answers for a character that names no drive. Errors: the
// scan's text unchanged (a "MAPPED|" text included), "scan task failed: {}" when
// the job ended abnormally.
Result<std::string> scan_drive(const AppHandle& app, char32_t drive, const Scanners& scanners = {});

// `scan_path` with its decoded argument. Errors: "empty path"; "COVERED|{root}|
// {path} is already searchable inside the {root} index. Rescan {root} to refresh
// it." when an indexed root covers the normalized path; the scan's errors as for
// a drive. An equal root is a rescan that keeps the location's id.
Result<std::string> scan_path(const AppHandle& app, std::string_view path, const Scanners& scanners = {});

// The command bodies as the dispatcher calls them (argument errors of ArgReader).
Result<std::string> cmd_scan_drive(const AppHandle& app, const CommandArgs& args);
Result<std::string> cmd_scan_path(const AppHandle& app, const CommandArgs& args);

// The "COVERED|" refusal text.
std::string covered_message(std::string_view covering_root, std::string_view path);

// Registers scan_drive, scan_path, forget_volume, has_caches and list_indexed.
void register_scan_commands(CommandTable& table);

}  // namespace vorlisk
