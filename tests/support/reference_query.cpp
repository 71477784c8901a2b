// The reference evaluation and quick search (see the header): written for
// plainness, not speed.
#include "support/reference_query.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "query/query_filters.h"
#include "query/result_set.h"
#include "text/text.h"

namespace vorlisk::testing {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Picks one text that a name must contain: the longest term, or, without terms, the longest
// literal run of three or more bytes in the wildcards. On equal length the later one wins, so
// "abc" then "xyz" gives "xyz". No value means no such condition.
std::optional<std::string> needle_of(const ParsedQuery& q) {
  std::optional<std::string> needle;
  for (const auto& term : q.terms) {
    if (!needle || term.size() >= needle->size()) needle = term;
  }
  if (!q.terms.empty()) return needle;
  for (const auto& pattern : q.wildcards) {
    size_t start = 0;
    // k goes one past the last character so that a run at the very end is closed too.
    // "ab*report?x" has the runs "ab", "report" and "x"; only "report" is long enough.
    for (size_t k = 0; k <= pattern.size(); ++k) {
      if (k < pattern.size() && pattern[k] != '*' && pattern[k] != '?') continue;
      std::string run = pattern.substr(start, k - start);
      if (run.size() >= 3 && (!needle || run.size() >= needle->size())) needle = run;
      start = k + 1;
    }
  }
  return needle;
}

bool matches(const VolumeIndex& v, const ParsedQuery& q, const std::optional<std::string>& needle, uint32_t i) {
  const IndexRecord& r = v.records[i];
  const std::string_view name = v.lower_name(i);
  if (r.deleted) return false;
  if (needle && !contains(name, *needle)) return false;
  if (r.excluded) return false;
  if (r.system && !q.include_system) return false;
  std::optional<std::string> path;
  for (const QueryFilter& filter : query_filters()) {
    // Filters that do not hold for this query are skipped; every remaining one has to accept the
    // record.
    if (!filter.holds(q)) continue;
    const FilterTest& test = filter.test;
    switch (test.subject) {
      case FilterSubject::Name:
        if (!test.on_name(q, name)) return false;
        break;
      case FilterSubject::Record:
        if (!test.on_record(q, v, i)) return false;
        break;
      case FilterSubject::Path:
        // The path is built at the first path test and reused by later ones, in lower case.
        if (!path) path = to_lower_full(record_path(v, r.frn));
        if (!test.on_path(q, *path)) return false;
        break;
    }
  }
  return true;
}

// A name test's text as a Windows root's names spell it: their text form holds
// a name's "\" as DRIVE_NAME_BACKSLASH (a Windows path separates names with
// "\"), so that is the character a name test's "\" asks for there.
std::string windows_spelling(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.append(DRIVE_NAME_BACKSLASH_UTF8);
    else out.push_back(c);
  }
  return out;
}

ParsedQuery for_root_of(const VolumeIndex& volume, ParsedQuery query) {
  // Roots starting with "/" keep the query as asked; an empty root gets the Windows spelling.
  if (!volume.root.empty() && volume.root.front() == '/') return query;
  for (std::vector<std::string>* texts : {&query.terms, &query.wildcards, &query.extensions})
    for (std::string& t : *texts) t = windows_spelling(t);
  for (std::vector<std::string>& group : query.any_of)
    for (std::string& t : group) t = windows_spelling(t);
  return query;
}

}  // namespace

std::vector<uint32_t> reference_run_query(const VolumeIndex& volume, const ParsedQuery& asked) {
  std::vector<uint32_t> out;
  const ParsedQuery query = for_root_of(volume, asked);
  // The needle has to come from the respelled query, because it is compared with names in that
  // spelling.
  const std::optional<std::string> needle = needle_of(query);
  for (uint32_t i = 0; i < volume.record_count(); ++i) {
    if (matches(volume, query, needle, i)) out.push_back(i);
  }
  return out;
}

std::vector<ResultRow> reference_quick_search_rows(const VolumeMap& volumes, std::string_view text,
                                                   std::optional<uint64_t> limit, const Clock& clock) {
  // No limit gives 12 rows, 0 gives 1, and larger values stop at 50, so 80 gives 50.
  const uint64_t wanted = !limit ? 12 : *limit == 0 ? 1 : std::min<uint64_t>(*limit, 50);
  const ParsedQuery query = parse_query(text, clock);
  if (is_empty_query(query)) return {};
  std::vector<VolumeRef> refs = collect_volume_refs(volumes);
  // The order matters beyond display: it decides which records fit under the cap below. If the
  // first volume matches 1500 records, the second can add 500.
  sort_volume_order(refs);
  std::vector<std::pair<const VolumeIndex*, uint32_t>> candidates;
  for (const VolumeRef& ref : refs) {
    for (uint32_t i : reference_run_query(*ref.index, query)) {
      if (candidates.size() < 2000) candidates.emplace_back(ref.index, i);
    }
  }
  std::vector<std::tuple<size_t, std::string, size_t>> keys;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const std::string path = record_path(*candidates[k].first, candidates[k].first->records[candidates[k].second].frn);
    // Shorter paths come first, measured in bytes before lowering, then the lowered path decides.
    // The candidate's position breaks remaining ties and leads back to its record after sorting.
    keys.emplace_back(path.size(), to_lower_full(path), k);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ResultRow> rows;
  for (size_t k = 0; k < keys.size() && rows.size() < wanted; ++k) {
    const auto& [volume, record] = candidates[std::get<2>(keys[k])];
    rows.push_back(make_result_row(*volume, record, /*use_alloc=*/false));
  }
  return rows;
}

}  // namespace vorlisk::testing
