// audit_folder and audit_cancel: the index phase under the volumes lock, then the
// job as a blocking job with no lock held; "audit-progress" {done, total} goes
// to the pages from the workers. A cancelled audit still answers the report of
// what it finished.
#pragma once

#include <string>

#include "app/command_table.h"
#include "common/result.h"
#include "content/commands/content_jobs.h"
#include "content/audit.h"
#include "json/arg_reader.h"

namespace vorlisk {

class AppHandle;

// The command body with the job's options given; files are reached through the
// context's platform.
Result<std::string> run_audit_folder(const ContentContext& ctx, std::string_view path, bool ignore_dotfiles,
                                     const AuditOptions& options = {});

Result<std::string> cmd_audit_folder(const AppHandle& app, const CommandArgs& args);
Result<std::string> cmd_audit_cancel(const AppHandle& app, const CommandArgs& args);

}  // namespace vorlisk
