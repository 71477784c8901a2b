// The candidate list is a copy (paths, sizes, hits): the scan touches neither the
// indexes nor the result set. The flag slot lock is never held with another.
#include "content/commands/content_search_command.h"

#include <chrono>
#include <memory>

#include "app/runtime.h"
#include "content/commands/cancel_slot.h"
#include "json/json_writer.h"
#include "platform/clock.h"
#include "query/result_set.h"
#include "text/text.h"

namespace vorlisk {
Result<std::string> run_content_search(const ContentContext& ctx, std::string_view raw_text, bool case_sensitive,
                                       const ContentScanOptions& options) {
  const std::string_view text = trim_white_space(raw_text);
  if (text.size() < 2) return make_error("enter at least 2 characters");

  // The two lists grow together: position i in `candidates` and in `hits` is the same file, which
  // is how the matches are mapped back below.
  std::vector<ContentCandidate> candidates;
  std::vector<Hit> hits;
  {
    // Both locks are held together, volumes first, so that the hits are resolved against indexes
    // that cannot change midway.
    auto volumes = ctx.volumes.lock();
    auto results = ctx.results.lock();
    for (const Hit& hit : results->hits) {
      auto vol = volumes->find(hit.volume);
      // Hits can be older than the indexes: those whose location is gone, whose record number is
      // out of range or whose record is deleted are passed over, as are folders.
      if (vol == volumes->end()) continue;
      const VolumeIndex& index = vol->second;
      if (hit.record >= index.record_count()) continue;
      const IndexRecord& rec = index.records[hit.record];
      if (rec.is_dir || rec.deleted) continue;
      candidates.push_back({record_path(index, rec.frn), rec.size});
      hits.push_back(hit);
    }
  }
  if (candidates.empty())
    return make_error("Search by name or filters first — content search scans the files matched above.");
  // Exactly CONTENT_MAX_FILES candidates are still accepted.
  if (candidates.size() > CONTENT_MAX_FILES)
    return make_error(std::to_string(candidates.size()) +
                      " files is too many to scan — narrow the search with name, ext: or size: filters first.");

  // Installed only after the checks above, so a refused search leaves a running one alone.
  CancelFlag flag = install_cancel_flag(ctx.jobs.content_cancel_flag);
  const Stopwatch start(ctx.clock);
  auto progress = [&ctx](uint64_t done, uint64_t total, uint64_t found) {
    std::string payload;
    JsonObjectWriter obj(payload);
    write_u64_field(obj, "done", done);
    write_u64_field(obj, "hits", found);
    write_u64_field(obj, "total", total);
    end_json_object(obj);
    (void)ctx.emit("content-progress", payload);
  };
  // The pool's job hands the outcome over through a heap cell: GCC 12 takes the
  // destruction of a nested Result inside the task's future for a free of a
  // stack object (a false -Wfree-nonheap-object in optimised builds).
  auto job = ctx.blocking.run([&] {
    return std::make_unique<Result<ContentScanOutcome>>(
        content_search_pool(candidates, text, case_sensitive, *flag, progress, ctx.platform, options));
  });
  if (!job.ok()) return make_error("content scan failed: " + job.error());
  // Refers into the heap cell owned by `job`, which therefore has to live until the outcome has
  // been used.
  const Result<ContentScanOutcome>& scanned = **job;
  if (!scanned.ok()) return make_error("content scan failed: " + scanned.error());
  // Raised by a cancel or by a newer search taking the slot. Returning here leaves the result set
  // as it was.
  if (flag->load()) return make_error("cancelled");
  const ContentScanOutcome& outcome = *scanned;

  std::vector<Hit> narrowed;
  narrowed.reserve(outcome.matches.size());
  // Matches are positions in the candidate list, not record numbers: matches {0, 2} keep the first
  // and third file hits.
  for (uint64_t position : outcome.matches) narrowed.push_back(hits[position]);
  // Counted before the list is moved into the result set below.
  const uint64_t total = narrowed.size();
  {
    // Only now is the result set changed, under its own lock and without the volumes lock.
    auto results = ctx.results.lock();
    results->hits = std::move(narrowed);
  }
  const double elapsed_ms = start.elapsed_ms();

  std::string out;
  JsonObjectWriter obj(out);
  write_u64_field(obj, "total", total);
  write_u64_field(obj, "scanned", outcome.scanned);
  write_u64_field(obj, "skipped", outcome.skipped);
  write_u64_field(obj, "skipped_cloud", outcome.skipped_cloud);
  write_f64_field(obj, "elapsed_ms", elapsed_ms);
  end_json_object(obj);
  return out;
}

Result<std::string> cmd_content_search(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("content_search", args);
  const std::string text = reader.text("text");
  const bool case_sensitive = reader.boolean("caseSensitive");
  if (auto err = reader.error()) return *err;
  return run_content_search(content_context(app), text, case_sensitive);
}

// Raises the flag and empties the slot without waiting for the scan to end; with no flag in the
// slot it does nothing.
Result<std::string> cmd_content_cancel(const AppHandle& app, const CommandArgs&) {
  cancel_slot(app.state().areas.get<ContentJobs>().content_cancel_flag);
  return std::string("null");
}

}  // namespace vorlisk
