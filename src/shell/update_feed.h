// The update feed: a JSON document with the newest release's "version", its
// "notes" and "pub_date" (RFC 3339), and per platform key ("linux-x86_64") the
// package address "url" and its minisign "signature" (a "platforms" object; a
// document without one carries "url" and "signature" itself). The document is
// read strictly: every key the program uses must have its type. Its texts are
// data throughout: they are copied, never interpreted.
//
// Also the address rules of the updater: feeds and packages over https; plain
// http only for loopback addresses, and a package over plain http only from a
// feed that was itself fetched from a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vorlisk {

inline constexpr size_t MAX_FEED_BYTES = 1 << 20;

struct FeedPackage {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct UpdateFeed {
  std::string version;
  std::string notes;                // "" when the feed gives none
  std::optional<std::string> date;  // already in the reply's form
  bool has_platform_table = false;
  std::vector<std::pair<std::string, FeedPackage>> platforms;
  FeedPackage direct;  // the package of a document without a platform table
};

struct SelectedPackage {
  std::string url;
  std::string signature;
};

// Errors: the JSON reader's message for a document that is no JSON, else
// "invalid update feed: ..." naming the key and the problem.
Result<UpdateFeed> parse_update_feed(std::string_view json_text);

// The package for `platform_key`. Errors: "the platform `{}` was not found in
// the response `platforms` object", "the `url` field was not set on the updater
// response", "the `signature` field was not set on the updater response".
Result<SelectedPackage> select_package(const UpdateFeed& feed, std::string_view platform_key);

// An RFC 3339 date-time ("2024-05-01T09:30:00.250+02:00") in the reply's form
// ("2024-05-01 9:30:00.25 +02:00:00"); none when it is no valid date-time.
std::optional<std::string> format_feed_date(std::string_view rfc3339);

// The scheme and host of an absolute "scheme://host[:port]/..." address, both
// lower-cased; none for anything else.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);
// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// True when the address may be fetched over plain http (a loopback http address).
bool allows_plain_http(std::string_view url);

// A configured feed address: https, or http to a loopback address.
Status check_feed_address(std::string_view endpoint);
// A package address named by the feed fetched from `feed_url`: https, or, from
// a loopback http feed only, http to a loopback address.
Status check_package_address(std::string_view feed_url, std::string_view package_url);

}  // namespace vorlisk
