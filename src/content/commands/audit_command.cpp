/*
 * Answers the folder audit and the Collector's checked delete as JSON text. Both build a plan from
 * the locked indexes, hash through the blocking pool once that lock is gone, and turn the outcome
 * into a reply. The plan is the only thing carried from one phase to the next, and it holds paths
 * and sizes of its own. An audit can be stopped through the shared flag slot, whereas the
 * Collector's check goes on to delete the items that passed.
 */
#include "content/commands/audit_command.h"

#include <algorithm>
#include <chrono>

#include "app/runtime.h"
#include "content/collection_check.h"
#include "content/commands/cancel_slot.h"
#include "views/trash_delete.h"
#include "json/json_writer.h"
#include "platform/clock.h"

namespace vorlisk {

Result<std::string> run_audit_folder(const ContentContext& ctx, std::string_view path, bool ignore_dotfiles,
                                     const AuditOptions& options) {
  const Stopwatch start(ctx.clock);
  // Declared outside the locked block so that it outlives the lock; the error is only a
  // placeholder until the plan is assigned.
  Result<AuditPlan> plan = make_error("");
  {
    auto volumes = ctx.volumes.lock();
    std::vector<AuditSource> sources;
    // These pointers lead into the locked map, so `sources` must not be used after this block.
    for (const auto& [id, index] : *volumes) sources.push_back({id, &index});
    plan = plan_folder_audit(sources, path, ignore_dotfiles);
  }
  if (!plan.ok()) return std::move(plan).take_error();

  // Only an audit that gets this far replaces (and raises) the running one's flag.
  CancelFlag flag = install_cancel_flag(ctx.jobs.audit_cancel_flag);
  // Runs on the worker threads, so each call builds a payload of its own. A failed emit is
  // dropped: losing a progress event must not fail the audit.
  auto progress = [&ctx](uint64_t done, uint64_t total) {
    std::string payload;
    JsonObjectWriter obj(payload);
    write_u64_field(obj, "done", done);
    write_u64_field(obj, "total", total);
    end_json_object(obj);
    (void)ctx.emit("audit-progress", payload);
  };
  auto job = ctx.blocking.run([&] { return audit_worker_pool(*plan, *flag, progress, ctx.platform, options); });
  // Two layers can fail: the outer result is the pool running the job, the inner one the audit
  // itself.
  if (!job.ok()) return make_error("audit failed: " + job.error());
  if (!job->ok()) return make_error("audit failed: " + job->error());
  AuditReport report = std::move(**job);
  // The stopwatch began before the lock was taken, so the time includes planning and any wait for
  // the indexes.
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

Result<std::string> cmd_trash_collected(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("trash_collected", args);
  const std::vector<std::string> paths = reader.text_list("paths");
  const std::vector<std::string> vouched = reader.text_list("vouched");
  const std::vector<std::string> copies = reader.text_list("copies");
  const std::vector<uint32_t> copy_of = reader.u32_list("copyOf");
  if (auto err = reader.error()) return *err;
  if (copies.size() != copy_of.size()) return make_error("trash_collected: copies and copyOf differ in length");
  if (Status refused = check_delete_paths(paths); !refused) return std::move(refused).take_error();
  std::vector<CollectedItem> items;
  items.reserve(paths.size());
  for (const std::string& p : paths) items.push_back({p, false, {}});
  for (const std::string& v : vouched) {
    // Matches the exact text. If a path is listed twice, only its first entry becomes vouched.
    auto it = std::find_if(items.begin(), items.end(), [&](const CollectedItem& i) { return i.path == v; });
    if (it == items.end()) return make_error("trash_collected: " + v + " is not one of the items");
    it->vouched = true;
  }
  for (size_t c = 0; c < copies.size(); ++c) {
    // `copy_of` comes from the caller and is used as an index. With copies [a, b] and copyOf [0,
    // 2], a goes to the first item and b to the third, so at least three paths are needed.
    if (copy_of[c] >= items.size()) return make_error("trash_collected: copyOf names no item");
    items[copy_of[c]].copies.push_back(copies[c]);
  }

  const ContentContext ctx = content_context(app);
  CollectionPlan plan;
  {
    auto volumes = ctx.volumes.lock();
    std::vector<AuditSource> sources;
    for (const auto& [id, index] : *volumes) sources.push_back({id, &index});
    plan = plan_collection_check(sources, items);
  }
  // Never raised and never put in the audit slot, so audit_cancel does not stop this check.
  const std::atomic<bool> never{false};
  auto job = ctx.blocking.run([&] { return check_collection(plan, items, never, ctx.platform); });
  if (!job.ok()) return make_error("the Collector's check failed: " + job.error());
  if (!job->ok()) return make_error("the Collector's check failed: " + job->error());
  const std::vector<LeftItem> left = std::move(**job);

  std::vector<std::string> going;
  for (const CollectedItem& item : items) {
    // Compared by path, so every entry of a path that was left stays. Items added by hand get no
    // entry of their own in `left`.
    if (std::none_of(left.begin(), left.end(), [&](const LeftItem& l) { return l.path == item.path; }))
      going.push_back(item.path);
  }
  uint64_t removed = 0;
  // With nothing to delete, delete_paths is not called and the answer reports 0 removed.
  if (!going.empty()) {
    AppState& state = app.state();
    Result<uint64_t> count = delete_paths(state.volumes, going, app.platform(), [&state] { state.areas.locations_changed(); });
    if (!count) return std::move(count).take_error();
    removed = *count;
  }
  std::string out;
  JsonObjectWriter obj(out);
  write_u64_field(obj, "removed", removed);
  std::string& buf = write_field_key(obj, "left");
  JsonArrayWriter rows(buf);
  // `buf` is the object's own output, so the array must be ended before the object is.
  for (const LeftItem& l : left) {
    rows.next();
    buf.push_back('[');
    append_json_string(buf, l.path);
    buf.push_back(',');
    append_json_string(buf, l.why);
    buf.push_back(']');
  }
  rows.end();
  end_json_object(obj);
  return out;
}

Result<std::string> cmd_audit_cancel(const AppHandle& app, const CommandArgs&) {
  cancel_slot(app.state().areas.get<ContentJobs>().audit_cancel_flag);
  return std::string("null");
}

}  // namespace vorlisk
