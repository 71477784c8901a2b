// audit_folder, audit_cancel and trash_collected: the index phase under the volumes lock, then the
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

// trash_collected {paths, vouched, copies, copyOf}: the Collector's items
// (`paths`), those a verdict put there (`vouched`, each one of `paths`), and
// the kept copies a duplicate relies on (`copies`, each for the item of
// `paths` at the same place of `copyOf`). The set is judged as one
// (content/collection_check.h) with no lock held; the items that hold go to
// the Trash through delete_paths, the others stay. Answers
// {"removed": the index entries taken out, "left": [[path, why], ...]}; a move
// that fails is delete_paths' error.
Result<std::string> cmd_trash_collected(const AppHandle& app, const CommandArgs& args);

}  // namespace vorlisk
