// The embedded page table: the front-end pages, compiled into the executable as
// brotli-compressed documents (build steps of our own: tools/inline_page.cpp
// assembles the main page from ui/main/, tools/embed_pages.cpp compresses it and
// ui/spotlight.html) and decoded afresh on every request. Nothing is read from
// disk and nothing is cached.
//
// Requests resolve as the windows load their pages (resolve_page_request):
//   1. the URL up to the first '?' or '#', without its origin ("scheme://host"),
//      is the path;
//   2. one trailing '/' is dropped;
//   3. the path is percent-decoded as UTF-8 (ill-formed bytes become U+FFFD);
//   4. an empty path becomes "index.html", else one leading '/' is dropped;
//   5. the key is "/" + path;
//   6. lookups in order: the key, key + ".html", key + "/index.html";
//   7. the first document found answers 200 with the media type of its name;
//   8. none: 500, text/plain, "asset not found: " + the path of step 4.
// A body that does not decode counts as missing. An unknown path is never
// answered with the main page: a part a page names wrongly fails visibly
// instead of loading the page's markup in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk {

struct EmbeddedPage {
  std::string_view key;                 // "/index.html"
  std::span<const uint8_t> compressed;  // brotli stream
};

// The pages built into this executable (generated data, in the library
// vorlisk_pages, which only what serves pages links), in table order.
std::span<const EmbeddedPage> builtin_pages();

// A value over static data; copying it copies two pointers.
class EmbeddedAssetTable {
 public:
  // No pages; what serves the built-in ones passes builtin_pages().
  EmbeddedAssetTable() = default;
  explicit EmbeddedAssetTable(std::span<const EmbeddedPage> pages) : pages_(pages) {}

  // The decoded document of exactly that key (byte for byte), or none when the
  // key is missing or its body does not decode.
  std::optional<std::string> lookup_page(std::string_view key) const;
  // Every (key, compressed body) pair in table order.
  std::span<const EmbeddedPage> list_pages() const { return pages_; }
  // Script and style hashes for a content-security policy; there is none, so
  // always empty.
  std::vector<std::string> page_script_hashes(std::string_view key) const;

 private:
  std::span<const EmbeddedPage> pages_;
};

// Decodes a brotli stream; none when it is malformed, cut short or would grow
// past `max_bytes`.
std::optional<std::string> brotli_decode(std::span<const uint8_t> compressed, size_t max_bytes = 64u << 20);

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::string key;  // the key that answered; empty for the error
};

// Answers one page request of a window, by the rules above. `url` is a full URL
// of the program's scheme or just its path part (with query or fragment).
PageResponse resolve_page_request(const EmbeddedAssetTable& table, std::string_view url);

// The media type of a file name by its extension ("text/html" for .html).
std::string_view media_type_for(std::string_view name);

// Percent-decoding as UTF-8: "%XY" with two hex digits is that byte; anything
// else is copied; ill-formed UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace vorlisk
