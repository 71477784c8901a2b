// The filter table (see the header). The plain tests are written for
// plainness, not speed: the tuned evaluation (query_eval.cpp) has its own
// tests of the filters it names, and the tests compare the two.
#include "query/query_filters.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/saturating.h"
#include "index/volume_index.h"

namespace vorlisk {

namespace {

// Turns each token of a query into fields of a ParsedQuery and gives, for each filter, a simple
// test of whether a record passes. A row's parse either takes the token or answers false, which
// leaves it to the rows after it. Its test then reads back the fields that its parse filled, so
// the two must agree on what an entry means. The helpers ahead of the table hold the matching and
// list splitting that several rows share. Values are compared byte by byte, so tokens and names
// must both arrive lower-cased.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Greedy whole-name match with one backtrack point; a '*' of the pattern is a
// wildcard even where the name holds a literal '*'.
bool wildcard(std::string_view p, std::string_view s) {
  // `back` holds the pattern position after the latest '*' and the text position where the rest is
  // being tried. "*ab" on "aab" first matches 'a', fails on 'b', lets the '*' take one byte, and
  // then matches from the second 'a'.
  size_t i = 0, j = 0;
  std::optional<std::pair<size_t, size_t>> back;
  while (j < s.size()) {
    // This must come before the literal comparison, or a '*' in the name would use up the
    // pattern's '*' as an ordinary byte. A newer '*' replaces the older backtrack point, as the
    // earliest place for the part between them leaves the most text for the rest.
    if (i < p.size() && p[i] == '*') {
      back = {i + 1, j};
      ++i;
    } else if (i < p.size() && (p[i] == '?' || p[i] == s[j])) {
      ++i;
      ++j;
    } else if (!back) {
      return false;
    } else {
      ++back->second;
      j = back->second;
      i = back->first;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // With the text used up, only trailing '*' may remain in the pattern, since they match an empty
  // run.
  return i == p.size();
}

// A pattern must cover the whole name, while plain text may occur anywhere in it: "a*" rejects
// "ba", "a" accepts it.
bool matches_alternative(std::string_view alternative, std::string_view name) {
  return has_wildcard(alternative) ? wildcard(alternative, name) : contains(name, alternative);
}

// The pieces of a comma list, none empty.
template <class Each>
void for_each_piece(std::string_view list, const Each& each) {
  while (true) {
    const size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr gives the whole rest, so the last piece is
    // handled before the return. "a,,b" yields "a" and "b".
    const std::string_view piece = list.substr(0, comma);
    if (!piece.empty()) each(piece);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// "<age" and "=age" keep what is younger, ">age" what is older; "<date" keeps
// what is older than the day, ">date" what is from the day on, "date" the day.
void parse_time(FilterInput& in) {
  std::string_view value = in.value;
  ParsedQuery& q = in.query;
  // A value that is empty or does not parse sets no bound, yet the row still takes the token.
  if (value.empty()) return;
  char op = 0;
  if (value.front() == '<' || value.front() == '>' || value.front() == '=') {
    op = value.front();
    value.remove_prefix(1);
  }
  if (auto age = parse_age_literal(value)) {
    // With the clock at 1000000 and an age of 300000, the bound is 700000: '>' keeps times below
    // it, every other form keeps times from it on.
    const int64_t bound = sat_sub(in.clock.wall_now_ms(), *age);
    if (op == '>') q.mtime_max = bound;
    else q.mtime_min = bound;
    return;
  }
  if (auto day = parse_date_literal(value)) {
    if (op == '<') {
      q.mtime_max = *day;
    } else if (op == '>') {
      q.mtime_min = *day;
    } else {
      q.mtime_min = *day;
      // The upper bound is exclusive, so the range ends just before the next day starts. "=date"
      // comes here too and means the same as the bare date.
      q.mtime_max = sat_add(*day, MS_PER_DAY);
    }
  }
}

// A token with a comma: its pieces are alternatives; a single piece is a
// plain term or pattern.
bool parse_alternatives(FilterInput& in) {
  // Answering false with the token untouched lets the wildcard and term rows try it.
  if (in.value.find(',') == std::string_view::npos) return false;
  std::vector<std::string> pieces;
  for_each_piece(in.value, [&](std::string_view piece) { pieces.emplace_back(piece); });
  if (pieces.size() == 1) {
    if (has_wildcard(pieces[0])) in.query.wildcards.push_back(std::move(pieces[0]));
    else in.query.terms.push_back(std::move(pieces[0]));
  } else if (pieces.size() > 1) {
    // Only groups of two or more are stored. A token of commas alone gives no pieces and is taken
    // without adding anything.
    in.query.any_of.push_back(std::move(pieces));
  }
  return true;
}

// The parse of a filter whose value, when there is one, is a list entry, and
// its presence. Lambdas, not function templates: a template's address is not
// a constant that a row's check may compare in every build.
template <auto List>
constexpr auto take_value = [](FilterInput& in) {
  // An empty entry must not be stored: every text contains the empty string, so an empty exclusion
  // would reject every path.
  if (!in.value.empty()) (in.query.*List).emplace_back(in.value);
  return true;
};

template <auto List>
constexpr auto holds_entries = [](const ParsedQuery& q) { return !(q.*List).empty(); };

// Order matters for the last three rows, which all see every token. Lists come before wildcards,
// so "a*,b" is split instead of becoming one pattern, and the terms row is last because it refuses
// nothing.
constexpr QueryFilter FILTERS[] = {
    {.name = "extensions",
     .prefixes = {"ext:"},
     .parse = [](FilterInput& in) {
       for_each_piece(in.value, [&](std::string_view piece) {
         while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
         // Leading dots are dropped because the test adds its own; a piece of dots alone vanishes.
         if (!piece.empty()) in.query.extensions.emplace_back(piece);
       });
       return true;
     },
     .holds = holds_entries<&ParsedQuery::extensions>,
     .test = tests_name([](const ParsedQuery& q, std::string_view name) {
       return std::any_of(q.extensions.begin(), q.extensions.end(), [&](const std::string& ext) {
         const std::string suffix = "." + ext;
         // The strict comparison keeps the subtraction from wrapping and demands something before
         // the dot: "a.txt" passes "ext:txt", a file named just ".txt" does not.
         return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
       });
     }),
     .samples = {"ext:txt", "ext:md,txt", "ext:txt,y", "ext:md,txt,y"}},
    {.name = "path_terms",
     .prefixes = {"path:"},
     .parse = take_value<&ParsedQuery::path_terms>,
     .holds = holds_entries<&ParsedQuery::path_terms>,
     .test = tests_path([](const ParsedQuery& q, std::string_view path) {
       return std::all_of(q.path_terms.begin(), q.path_terms.end(),
                          [&](const std::string& term) { return contains(path, term); });
     }),
     .samples = {"path:@", "path:@@"}},
    {.name = "excluded",
     .prefixes = {"not:", "!"},
     .parse = take_value<&ParsedQuery::excluded>,
     .holds = holds_entries<&ParsedQuery::excluded>,
     .test = tests_path([](const ParsedQuery& q, std::string_view path) {
       // As the full path is searched, a folder's name also excludes what lies below it.
       return std::none_of(q.excluded.begin(), q.excluded.end(),
                           [&](const std::string& term) { return contains(path, term); });
     }),
     .samples = {"!@", "not:@", "not:@@"}},
    {.name = "size",
     .prefixes = {"size:"},
     .parse = [](FilterInput& in) {
       const std::string_view value = in.value;
       if (value.empty()) return true;
       if (value.front() == '<') in.query.size_lt = parse_size_literal(value.substr(1));
       else if (value.front() == '>') in.query.size_gt = parse_size_literal(value.substr(1));
       return true;
     },
     .holds = [](const ParsedQuery& q) { return q.size_gt.has_value() || q.size_lt.has_value(); },
     .test = tests_record([](const ParsedQuery& q, const VolumeIndex& v, uint32_t i) {
       const IndexRecord& r = v.records[i];
       const uint64_t value = r.is_dir ? v.folder_bytes(r.frn) : q.use_alloc ? r.alloc_size : r.size;
       // Both bounds are exclusive: above 100 and below 200 keeps 101 to 199.
       return (!q.size_gt || value > *q.size_gt) && (!q.size_lt || value < *q.size_lt);
     }),
     .samples = {"size:>#", "size:<#"}},
    {.name = "mtime",
     .prefixes = {"modified:", "mtime:"},
     .parse = [](FilterInput& in) {
       parse_time(in);
       return true;
     },
     .holds = [](const ParsedQuery& q) { return q.mtime_min.has_value() || q.mtime_max.has_value(); },
     .test = tests_record([](const ParsedQuery& q, const VolumeIndex& v, uint32_t i) {
       const int64_t mtime = v.records[i].mtime_ms;  // 0: not known, outside every bound
       // The zero check is needed for a query with only an upper bound, which an unknown time
       // would otherwise pass.
       return mtime != 0 && (!q.mtime_min || mtime >= *q.mtime_min) && (!q.mtime_max || mtime < *q.mtime_max);
     }),
     .samples = {"modified:>2024-06-01", "modified:<300d"}},
    {.name = "kind",
     .prefixes = {"type:"},
     .parse = [](FilterInput& in) {
       if (in.value == "file") in.query.kind = KIND_FILES;
       else if (in.value == "dir" || in.value == "folder") in.query.kind = KIND_DIRS;
       else return false;  // "type:image" is a plain term
       return true;
     },
     .holds = [](const ParsedQuery& q) { return q.kind != KIND_ANY; },
     .test = tests_record([](const ParsedQuery& q, const VolumeIndex& v, uint32_t i) {
       // Needs a kind other than KIND_ANY, for which this comparison would keep folders only.
       return (q.kind == KIND_FILES) == !v.records[i].is_dir;
     }),
     .samples = {"type:file", "type:dir"}},
    {.name = "any_of",
     .prefixes = {""},
     .parse = parse_alternatives,
     .holds = holds_entries<&ParsedQuery::any_of>,
     .test = tests_name([](const ParsedQuery& q, std::string_view name) {
       // Every group must be met by at least one of its alternatives: "a,b c,d" needs a or b, and
       // also c or d.
       return std::all_of(q.any_of.begin(), q.any_of.end(), [&](const std::vector<std::string>& group) {
         return std::any_of(group.begin(), group.end(),
                            [&](const std::string& alternative) { return matches_alternative(alternative, name); });
       });
     }),
     .samples = {"@,@"}},
    {.name = "wildcards",
     .prefixes = {""},
     .parse = [](FilterInput& in) {
       if (!has_wildcard(in.value)) return false;
       // The move comes after the check because a refused token must reach the next row intact.
       // The prefix is empty, so the token is the whole value.
       in.query.wildcards.push_back(std::move(in.token));
       return true;
     },
     .holds = holds_entries<&ParsedQuery::wildcards>,
     .test = tests_name([](const ParsedQuery& q, std::string_view name) {
       return std::all_of(q.wildcards.begin(), q.wildcards.end(),
                          [&](const std::string& pattern) { return wildcard(pattern, name); });
     }),
     .samples = {"*@?", "*@*", "@*@", "@*@*@", "@?*@*@", "@*@*?@", "@?*@*?@"}},
    {.name = "terms",
     .prefixes = {""},
     .parse = [](FilterInput& in) {
       in.query.terms.push_back(std::move(in.token));
       return true;
     },
     .holds = holds_entries<&ParsedQuery::terms>,
     .test = tests_name([](const ParsedQuery& q, std::string_view name) {
       return std::all_of(q.terms.begin(), q.terms.end(), [&](const std::string& term) { return contains(name, term); });
     }),
     .samples = {"@", "@@"}},
};

}  // namespace

std::span<const QueryFilter> query_filters() { return FILTERS; }

}  // namespace vorlisk
