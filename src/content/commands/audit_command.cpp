#include "content/commands/audit_command.h"

#include <chrono>

#include "app/runtime.h"
#include "content/commands/cancel_slot.h"
#include "json/json_writer.h"
#include "platform/clock.h"

namespace vorlisk {

Result<std::string> run_audit_folder(const ContentContext& ctx, std::string_view path, bool ignore_dotfiles,
                                     const AuditOptions& options) {
  const Stopwatch start(ctx.clock);
  Result<AuditPlan> plan = make_error("");
  {
    auto volumes = ctx.volumes.lock();
    std::vector<AuditSource> sources;
    for (const auto& [id, index] : *volumes) sources.push_back({id, &index});
    plan = plan_folder_audit(sources, path, ignore_dotfiles);
  }
  if (!plan.ok()) return std::move(plan).take_error();

  // Only an audit that gets this far replaces (and raises) the running one's flag.
  CancelFlag flag = install_cancel_flag(ctx.jobs.audit_cancel_flag);
  auto progress = [&ctx](uint64_t done, uint64_t total) {
    std::string payload;
    JsonObjectWriter obj(payload);
    write_u64_field(obj, "done", done);
    write_u64_field(obj, "total", total);
    end_json_object(obj);
    (void)ctx.emit("audit-progress", payload);
  };
  auto job = ctx.blocking.run([&] { return audit_worker_pool(*plan, *flag, progress, ctx.platform, options); });
  if (!job.ok()) return make_error("audit failed: " + job.error());
  if (!job->ok()) return make_error("audit failed: " + job->error());
  AuditReport report = std::move(**job);
  report.elapsed_ms = start.elapsed_ms();
  return audit_report_json(report);
}

Result<std::string> cmd_audit_folder(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("audit_folder", args);
  const std::string path = reader.path("path");
  const bool ignore_dotfiles = reader.boolean("ignoreDotfiles");
  if (auto err = reader.error()) return *err;
  return run_audit_folder(content_context(app), path, ignore_dotfiles);
}

Result<std::string> cmd_audit_cancel(const AppHandle& app, const CommandArgs&) {
  cancel_slot(app.state().areas.get<ContentJobs>().audit_cancel_flag);
  return std::string("null");
}

}  // namespace vorlisk
