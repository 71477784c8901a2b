// content_search and content_cancel: narrow the current result set to the files
// whose content holds a text. The candidates are copied from the result set
// under the volumes and results locks; the scan runs as a blocking job with no
// lock held; only a search whose cancel flag is still lowered when the scan
// returns replaces the result set. "content-progress" {done, hits, total} goes
// to the pages every 200 ms while it scans.
#pragma once

#include <string>

#include "app/command_table.h"
#include "common/result.h"
#include "content/commands/content_jobs.h"
#include "content/content_scan.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

inline constexpr size_t CONTENT_MAX_FILES = 250'000;

// The command body with the scan's file access given (tests pass fakes).
Result<std::string> run_content_search(const ContentContext& ctx, std::string_view text, bool case_sensitive,
                                       const ContentScanOptions& options = {});

Result<std::string> cmd_content_search(const AppHandle& app, const CommandArgs& args);
Result<std::string> cmd_content_cancel(const AppHandle& app, const CommandArgs& args);

}  // namespace vorlisk
