// nlohmann-json parses the document (with a depth limit, so a hostile feed
// cannot nest its way into deep recursion); the keys are then checked one by
// one. Error texts avoid the word naming the platform table: the check command
// replaces any error that names it with its own message about this platform.
#include "shell/update_feed.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace vorlisk {
namespace {

using nlohmann::json;

// Deepest level the parse callback accepts; an event at depth 17 aborts the parse.
constexpr int MAX_FEED_DEPTH = 16;

Error feed_error(std::string_view what) { return make_error("invalid update feed: " + std::string(what)); }

// A string member or none; an error when present with another type than
// string (or null, where `null_ok`).
Result<std::optional<std::string>> string_member(const json& obj, const char* key, bool null_ok) {
  auto it = obj.find(key);
  // Without `null_ok` a null falls through to the type check and is refused as no string.
  if (it == obj.end() || (null_ok && it->is_null())) return std::optional<std::string>();
  if (!it->is_string()) return feed_error(std::string("`") + key + "` must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// A missing url or signature is no error here: the field stays empty and select_package reports
// it, so an incomplete entry for another platform does no harm. A member of the wrong type, in
// whichever entry, fails the whole feed.
Result<FeedPackage> read_package(const json& obj) {
  FeedPackage p;
  auto url = string_member(obj, "url", false);
  if (!url) return std::move(url).take_error();
  auto sig = string_member(obj, "signature", false);
  if (!sig) return std::move(sig).take_error();
  p.url = std::move(*url);
  p.signature = std::move(*sig);
  return p;
}

// Reads exactly `n` digits starting at `at`. `out` holds a usable number only when the answer is
// true; on short input it is not even set.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table. 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// An address as it may stand in a message and a log line: control characters
// are written as \u{hex}, so a feed cannot break or forge a line.
std::string printable(std::string_view url) {
  std::string out;
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<UpdateFeed> parse_update_feed(std::string_view json_text) {
  if (json_text.size() > MAX_FEED_BYTES) return feed_error("the document is larger than 1 MiB");
  json doc;
  try {
    doc = json::parse(json_text, [](int depth, json::parse_event_t, json&) {
      // The exception type is not one of the JSON library's, so the second handler catches it and
      // adds the feed prefix; syntax errors keep the parser's own text.
      if (depth > MAX_FEED_DEPTH) throw std::length_error("the document is nested too deeply");
      return true;
    });
  } catch (const json::exception& e) {
    return make_error(e.what());
  } catch (const std::length_error& e) {
    return feed_error(e.what());
  }
  if (!doc.is_object()) return feed_error("the document must be an object");

  UpdateFeed feed;
  auto version = string_member(doc, "version", false);
  if (!version) return std::move(version).take_error();
  // Two separate tests: the one above is for a member of the wrong type, this one for an absent
  // member.
  if (!*version) return feed_error("`version` is missing");
  feed.version = std::move(**version);

  auto notes = string_member(doc, "notes", true);
  if (!notes) return std::move(notes).take_error();
  feed.notes = notes->value_or("");

  auto date = string_member(doc, "pub_date", true);
  if (!date) return std::move(date).take_error();
  if (*date) {
    feed.date = format_feed_date(**date);
    if (!feed.date) return feed_error("`pub_date` is no RFC 3339 date-time");
  }

  auto table = doc.find("platforms");
  // A null table counts as absent, and the package is then read from the top level. An empty
  // object counts as a table, so select_package finds no entry and does not fall back to the top
  // level.
  if (table != doc.end() && !table->is_null()) {
    if (!table->is_object()) return feed_error("the platform table must be an object");
    feed.has_platform_table = true;
    for (const auto& [key, entry] : table->items()) {
      if (!entry.is_object()) return feed_error("the entry `" + key + "` must be an object");
      auto package = read_package(entry);
      if (!package) return std::move(package).take_error();
      feed.platforms.emplace_back(key, std::move(*package));
    }
  } else {
    auto package = read_package(doc);
    if (!package) return std::move(package).take_error();
    feed.direct = std::move(*package);
  }
  return feed;
}

// Once the feed has a table, `direct` is not consulted. The two fields are tested here, for the
// chosen package only.
Result<SelectedPackage> select_package(const UpdateFeed& feed, std::string_view platform_key) {
  const FeedPackage* package = &feed.direct;
  if (feed.has_platform_table) {
    package = nullptr;
    for (const auto& [key, p] : feed.platforms)
      if (key == platform_key) package = &p;
    if (!package)
      return make_error("the platform `" + std::string(platform_key) +
                        "` was not found in the response `platforms` object");
  }
  if (!package->url) return make_error("the `url` field was not set on the updater response");
  if (!package->signature) return make_error("the `signature` field was not set on the updater response");
  return SelectedPackage{*package->url, *package->signature};
}

// Accepts a full date-time with an offset and rewrites it: "2024-05-01T09:07:03.120Z" becomes
// "2024-05-01 9:07:03.12 +00:00:00", with the hour unpadded and the offset given seconds.
std::optional<std::string> format_feed_date(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before the first index: it guarantees the 19 characters up to the
  // seconds that the later tests read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // The month is tested before days_in_month uses it. A second of 60, a leap second, is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  size_t i = 19;
  std::string fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Further digits are skipped, not rounded.
      if (fraction.size() < 9) fraction.push_back(s[i]);  // nanoseconds at most
      ++i;
    }
    if (fraction.empty()) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Empty here only when the input had no dot: a dot without digits was refused above, and the
  // trimming keeps at least one digit, so ".000" ends as "0" too.
  if (fraction.empty()) fraction = "0";

  char sign = '+';
  int off_h = 0, off_m = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    sign = s[i];
    // For "+05:30" the hours start at i + 1, the colon stands at i + 3 and the minutes start at i
    // + 4, six characters in all. The bound on i + 3 is tested before the colon is read.
    if (!digits(s, i + 1, 2, off_h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, off_m) ||
        off_h > 23 || off_m > 59)
      return std::nullopt;
    i += 6;
    // An offset of "-00:00" is written with a plus sign.
    if (off_h == 0 && off_m == 0) sign = '+';
  } else {
    return std::nullopt;
  }
  // Text after the offset makes the whole date invalid.
  if (i != s.size()) return std::nullopt;

  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day, hour, minute,
                second, fraction.c_str(), sign, off_h, off_m);
  return std::string(buf);
}

// Gives only the lower-cased scheme and host; user part, port and path are dropped. The address
// checks below rest on this split.
std::optional<UrlParts> parse_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
    parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view authority = url.substr(sep + 3);
  // Cut before the user part is looked for, so an @ in the path or query cannot shift the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Only the characters an authority may hold: anything else (a backslash, a
  // blank) is read differently by different parsers, so the address is refused.
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~:@[]%!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  // What stands before the last @ is a user part: "localhost@example" has the host "example" and
  // so doesn't pass as loopback.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 address holds colons itself, so the brackets mark its end: "[::1]:8080" gives "::1".
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) parts.host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return parts;
}

// Compares exactly and so expects the lower-cased, bracket-free host that parse_url gives. Names
// are not resolved.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // A dotted IPv4 address whose first part is 127.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 2;  // "127" and the part being read
  size_t run = 0;
  for (char c : host.substr(4)) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9' && run < 3) {
      ++run;
    } else {
      return false;
    }
  }
  // The last part needs a digit too, so "127.0.0." is refused.
  return parts == 4 && run > 0;
}

bool allows_plain_http(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "http" && is_loopback_host(parts->host);
}

// An address that parse_url can't split is refused like one with a wrong scheme.
Status check_feed_address(std::string_view endpoint) {
  auto parts = parse_url(endpoint);
  if (parts && (parts->scheme == "https" || allows_plain_http(endpoint))) return {};
  return make_error("the update feed address " + printable(endpoint) +
                    " is not allowed — it must use https (plain http only on this computer's loopback address)");
}

Status check_package_address(std::string_view feed_url, std::string_view package_url) {
  auto parts = parse_url(package_url);
  if (parts && parts->scheme == "https") return {};
  // Plain http needs both ends on loopback: an https feed cannot name an http package, not even a
  // loopback one, while an https package is accepted from either kind of feed.
  if (allows_plain_http(feed_url) && allows_plain_http(package_url)) return {};
  return make_error("the update feed points to the download address " + printable(package_url) +
                    ", which its feed address doesn't allow — a download must use https");
}

}  // namespace vorlisk
