// Each vouched item is audited again as a plan of its own whose copies may lie
// in no item of the set; the given copies of a duplicate join the copies found
// by name and size. An item holds when every file is covered and nothing was
// made or changed since the scan.
#include "content/collection_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "index/marks.h"
#include "platform/file_access.h"

namespace vorlisk {
namespace {

// Whether `path` is `item` or lies inside it.
bool within(std::string_view path, std::string_view item) {
  while (item.size() > 1 && (item.back() == '/' || item.back() == '\\')) item.remove_suffix(1);
  return !item.empty() && audit_root_matches(item, path);
}

// The first reason the report gives not to delete, or nothing when it holds.
std::optional<std::string> why_not(const AuditReport& r) {
  if (!r.unscanned.empty()) return fmt::format("{} holds what no scan has read — rescan, then audit again", r.unscanned.front());
  if (!r.changed.empty()) return fmt::format("{} was added or changed since the scan — rescan, then audit again", r.changed.front());
  if (!r.mismatched.empty()) return fmt::format("{} no longer matches its copy — check before deleting", r.mismatched.front());
  if (!r.unique.empty())
    return fmt::format("{} has no verified copy outside the Collector and the Trash — keep it, or keep one of its copies",
                       r.unique.front());
  if (!r.lost.empty()) return fmt::format("{} cannot be read and no copy of it can", r.lost.front());
  if (!r.copy_gone.empty()) return fmt::format("{}: its copy elsewhere is gone or cannot be read", r.copy_gone.front());
  if (r.covered + r.damaged_covered < r.total) return std::string("the check did not finish");
  return std::nullopt;
}

}  // namespace

CollectionPlan plan_collection_check(std::span<const AuditSource> sources, std::span<const CollectedItem> items) {
  CollectionPlan out;
  std::vector<std::string> set;
  set.reserve(items.size());
  for (const CollectedItem& item : items) set.push_back(item.path);
  for (size_t i = 0; i < items.size(); ++i) {
    const CollectedItem& item = items[i];
    Result<AuditPlan> plan = plan_folder_audit(sources, item.path, false, set);
    if (plan) {
      for (const AuditItem& file : plan->items) out.set_files.push_back(file.path);
    }
    if (!item.vouched) continue;
    if (!plan) {
      out.left.push_back({item.path, plan.error()});
      continue;
    }
    // The copies a duplicate was kept beside: first, as long as they lie
    // outside the set and every Trash.
    if (!item.copies.empty() && plan->items.size() == 1) {
      const AuditItem& file = plan->items.front();
      std::vector<std::string>& copies = plan->candidates[{file.name, file.size}];
      std::vector<std::string> given;
      for (const std::string& copy : item.copies) {
        if (given.size() >= AUDIT_MAX_COPIES) break;
        if (in_a_trash(copy) || std::any_of(set.begin(), set.end(), [&](const std::string& s) { return within(copy, s); }))
          continue;
        if (std::find(copies.begin(), copies.end(), copy) == copies.end()) given.push_back(copy);
      }
      copies.insert(copies.begin(), given.begin(), given.end());
    }
    out.item_of.push_back(i);
    out.plans.push_back(std::move(*plan));
  }
  return out;
}

Result<std::vector<LeftItem>> check_collection(CollectionPlan& plan, std::span<const CollectedItem> items,
                                               const std::atomic<bool>& cancel, const Platform& platform,
                                               const AuditOptions& options) {
  std::vector<std::pair<size_t, LeftItem>> left;
  for (const LeftItem& l : plan.left) {
    size_t at = 0;
    while (at < items.size() && items[at].path != l.path) ++at;
    left.emplace_back(at, l);
  }
  std::vector<FileIdentity> set_identities;
  for (const std::string& file : plan.set_files) {
    if (Result<FileIdentity> id = platform.files().read_file_identity(file); id.ok()) set_identities.push_back(*id);
  }
  for (AuditPlan& p : plan.plans) p.set_identities = set_identities;
  for (size_t p = 0; p < plan.plans.size(); ++p) {
    Result<AuditReport> report = audit_worker_pool(plan.plans[p], cancel, {}, platform, options);
    if (!report) return std::move(report).take_error();
    if (std::optional<std::string> why = why_not(*report)) {
      left.emplace_back(plan.item_of[p], LeftItem{items[plan.item_of[p]].path, *why});
    }
  }
  std::stable_sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LeftItem> out;
  for (auto& [at, l] : left) out.push_back(std::move(l));
  return out;
}

}  // namespace vorlisk
