// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// build metadata after "+") and their precedence, for deciding whether the
// update feed offers a newer release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::string build;                     // kept, never compared
  std::string text;                      // the version as written, without a leading "v"
};

// Strict: numbers without leading zeros that fit 64 bits, identifiers of
// [0-9A-Za-z-] and never empty, numeric pre-release identifiers without leading
// zeros. One leading "v" is allowed and dropped. None when the text is no version.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: <0, 0, >0. Build metadata plays no part; a pre-release is lower
// than its release; identifiers compare numerically when both are numbers, else
// as ASCII, and a number is lower than a word; more identifiers win a tie.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vorlisk
