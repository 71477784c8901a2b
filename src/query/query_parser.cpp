// The query parser: cuts the text at Unicode white space, lower-cases each token
// whole and gives it to the first row of the filter table (query_filters.h)
// that takes it (ext:, path:, not:, !, size:, modified:/mtime:, type:, comma
// groups, wildcards, plain terms). Bytes
// that are not valid UTF-8 are plain token bytes; nothing here can fail, and all
// arithmetic on literals saturates so that no literal wraps into a bound of the
// opposite meaning.
#include "query/query_parser.h"

#include <charconv>
#include <limits>
#include <utility>

#include "common/saturating.h"
#include "query/query_filters.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// Byte length of the White_Space character at `pos`, or 0 when there is none.
size_t white_space_at(std::string_view s, size_t pos) {
  auto b = [&](size_t k) -> unsigned { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0u; };
  unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c0 == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c0 == 0xE2) {
    unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (c0 == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decimal digits only, fitting in signed 64 bits.
std::optional<int64_t> parse_digits_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// When the number is out of the double range, whether its magnitude overflows
// (true) or underflows (false): the decimal exponent of its first non-zero digit.
bool decimal_overflows(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int64_t exp10 = 0;  // exponent of the first significant digit, up to an offset of 1
  bool seen_point = false, seen_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') { seen_point = true; continue; }
    if (c < '0' || c > '9') break;
    if (!seen_digit) {
      if (c == '0') { if (seen_point) exp10 = sat_sub(exp10, 1); continue; }
      seen_digit = true;
    }
    if (!seen_point) exp10 = sat_add(exp10, 1);
  }
  if (!seen_digit) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t e = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      e = sat_add(sat_mul(e, 10), s[i] - '0');
    }
    exp10 = neg ? sat_sub(exp10, e) : sat_add(exp10, e);
  }
  return exp10 > 0;
}

// A decimal floating-point number in the standard text form: optional sign,
// digits with optional point and fraction, optional exponent, or inf, infinity
// and nan in any case. No hexadecimal form, no "nan(...)".
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    bool negative = body.front() == '-';
    double magnitude = decimal_overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The first row of the filter table that takes the token.
void take_token(std::string&& token, ParsedQuery& query, const Clock& clock) {
  for (const QueryFilter& filter : query_filters()) {
    for (std::string_view prefix : filter.prefixes) {
      if (!std::string_view(token).starts_with(prefix)) continue;
      FilterInput input{std::string_view(token).substr(prefix.size()), token, query, clock};
      if (filter.parse(input)) return;
    }
  }
}

}  // namespace

ParsedQuery parse_query(std::string_view text) {
  return parse_query(text, *real_clock());
}

ParsedQuery parse_query(std::string_view text, const Clock& clock) {
  ParsedQuery query;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t ws = white_space_at(text, pos);
    if (ws != 0) {
      pos += ws;
      continue;
    }
    size_t end = pos + 1;
    while (end < text.size() && white_space_at(text, end) == 0) ++end;
    take_token(to_lower_full(text.substr(pos, end - pos)), query, clock);
    pos = end;
  }
  return query;
}

bool is_empty_query(const ParsedQuery& q) {
  ParsedQuery empty;
  empty.include_system = q.include_system;
  empty.use_alloc = q.use_alloc;
  return q == empty;
}

std::optional<uint64_t> parse_size_literal(std::string_view text) {
  std::string_view s = trim_white_space(text);
  double factor = 1;
  static constexpr std::pair<std::string_view, double> UNITS[] = {
      {"tb", 1099511627776.0}, {"gb", 1073741824.0}, {"mb", 1048576.0}, {"kb", 1024.0}};
  bool unit_found = false;
  for (const auto& [suffix, f] : UNITS) {
    if (ends_with(s, suffix)) {
      s.remove_suffix(2);
      factor = f;
      unit_found = true;
      break;
    }
  }
  if (!unit_found && ends_with(s, "b")) s.remove_suffix(1);
  auto number = parse_decimal(trim_white_space(s));
  if (!number) return std::nullopt;
  return saturate_u64(*number * factor);
}

std::optional<int64_t> parse_age_literal(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  auto count = parse_digits_i64(text.substr(0, digits));
  if (!count) return std::nullopt;
  std::string_view unit = text.substr(digits);
  int64_t unit_ms = 0;
  if (unit == "d" || unit == "day" || unit == "days") {
    unit_ms = MS_PER_DAY;
  } else if (unit == "w" || unit == "wk" || unit == "week" || unit == "weeks") {
    unit_ms = 7 * MS_PER_DAY;
  } else if (unit == "m" || unit == "mo" || unit == "month" || unit == "months") {
    unit_ms = 30 * MS_PER_DAY;
  } else if (unit == "y" || unit == "yr" || unit == "year" || unit == "years") {
    unit_ms = 365 * MS_PER_DAY;
  } else {
    return std::nullopt;
  }
  return sat_mul(*count, unit_ms);
}

std::optional<int64_t> parse_date_literal(std::string_view text) {
  int64_t parts[3];
  size_t n = 0;
  while (true) {
    size_t dash = text.find('-');
    std::string_view piece = text.substr(0, dash);
    if (n == 3) return std::nullopt;
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    auto value = parse_digits_i64(piece);
    if (!value) return std::nullopt;
    parts[n++] = *value;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (n != 3) return std::nullopt;
  int64_t year = parts[0], month = parts[1], day = parts[2];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return sat_mul(days_from_civil(year, month, day), MS_PER_DAY);
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  int64_t y = month <= 2 ? sat_sub(year, 1) : year;
  int64_t mp = month <= 2 ? month + 9 : month - 3;
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return sat_sub(sat_add(sat_mul(era, 146097), doe), 719468);
}

}  // namespace vorlisk
