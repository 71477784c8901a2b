// The scan-progress emitter: one thread per running scan that reads the scan's
// progress cell every 300 ms and sends "scan-progress" to the pages (the values
// of scan/progress_tick.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "index/scan_progress.h"
#include "scan/progress_tick.h"
#include "app/app_state.h"

namespace vorlisk {

class AppHandle;

// Starts the emitter on a new detached thread with its own references to the cell
// and the stop flag. The first event goes out as soon as the thread runs, then one
// every `period` until the flag is raised. The refusal's text when no thread can
// be started.
[[nodiscard]] Status spawn_scan_progress(const AppHandle& app, std::string root, std::shared_ptr<ScanProgress> cell,
                         SharedFlag stop, std::chrono::milliseconds period = SCAN_PROGRESS_PERIOD);
void scan_progress_emitter(const AppHandle& app, const std::string& root, const ScanProgress& cell,
                           const std::atomic<bool>& stop, std::chrono::milliseconds period);

}  // namespace vorlisk
