/*
 * Collects duplicate groups under the volumes lock, then releases it to merge names of one file,
 * rank and serialize.
 */
#include "content/commands/duplicates_command.h"

#include <chrono>
#include <unordered_set>

#include "app/runtime.h"
#include "content/duplicates.h"

namespace vorlisk {

Result<std::string> cmd_find_duplicates(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("find_duplicates", args);
  DuplicateOptions options;
  options.include_system = reader.opt_boolean("includeSystem").value_or(false);
  // 0 acts as 1 in the collection, so empty files never take part.
  options.min_bytes = reader.opt_u64("minBytes").value_or(1);
  const std::optional<std::vector<uint32_t>> scope = reader.opt_u32_list("scope");
  if (auto err = reader.error()) return *err;

  const Stopwatch start(app.clock());
  std::unordered_set<VolumeId> wanted;
  // An empty list selects every volume, like an absent one.
  if (scope) wanted.insert(scope->begin(), scope->end());

  auto volumes = app.state().volumes.lock();
  std::vector<DuplicateSource> sources;
  for (const auto& [id, index] : *volumes) {
    // These pointers reach into the locked map, so they serve only until the unlock.
    if (wanted.empty() || wanted.contains(id)) sources.push_back({id, &index});
  }
  DuplicateReport report = collect_duplicate_groups(sources, options);
  volumes.unlock();
  // The files' identities are read with no lock held.
  drop_single_file_groups(report, app.platform().files());
  // Ranking and cutting come last because the merge can drop groups and lower their reclaimable
  // bytes.
  finish_duplicate_report(report);
  report.elapsed_ms = start.elapsed_ms();
  return duplicate_report_json(report);
}

}  // namespace vorlisk
