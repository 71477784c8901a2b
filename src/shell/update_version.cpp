/*
 * Turns a version text into its parts and orders two such versions. parse_semver peels the text
 * from the right, first build metadata, then the pre-release, and reads what is left as three
 * numbers; a flaw in one part rejects the whole text. compare_semver relies on that strictness,
 * since its identifier comparison holds only for numbers without leading zeros.
 */
#include "shell/update_version.h"

#include <algorithm>

namespace vorlisk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// None for an empty text, a sign, a leading zero or a number past 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece;
// the callers' checks then refuse them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool valid_identifiers(const std::vector<std::string_view>& ids) {
  for (std::string_view id : ids) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
  }
  return true;
}

// Numbers are compared as text, so their length is not bound by 64 bits: "9" is below "10" because
// it is shorter.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros: longer is larger
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer v;
  v.text = std::string(text);
  std::string_view core = text;
  // The build part must go first because it may itself contain a dash: in "1.0.0+a-b" the dash
  // starts no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(split_dots(build))) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    const auto ids = split_dots(core.substr(dash + 1));
    if (!valid_identifiers(ids)) return std::nullopt;
    for (std::string_view id : ids) {
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  // The first differing identifier decides. "rc.2" against "rc.10" ties on "rc", then 2 is below
  // 10; "rc" against "rc.1" ties throughout and falls to the count below.
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace vorlisk
