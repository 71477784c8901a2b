// Lookup and request resolution of the embedded pages. The table is tiny (two
// pages), so a lookup is a plain scan comparing whole keys.
#include "config/page_table.h"

#include <brotli/decode.h>

#include "platform/system_library.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// Only what serves the pages decodes them: the decoder library is opened on
// the first page, so the console modes never map it.
constexpr const char* BROTLI_DECODER_LIBRARY = "libbrotlidec.so.1";

// The decltype expressions take just the function types from the brotli header; nothing is called
// by name, so these pointers need no link to the library.
struct BrotliDecoder {
  decltype(&BrotliDecoderCreateInstance) create = nullptr;
  decltype(&BrotliDecoderDecompressStream) decompress = nullptr;
  decltype(&BrotliDecoderDestroyInstance) destroy = nullptr;
};

// The decoder's functions, or nothing when the library cannot be opened.
const BrotliDecoder* brotli_decoder() {
  // Initialised once, on the first call, even when several threads arrive together. A failed load
  // is remembered as well and not tried again.
  static const std::optional<BrotliDecoder> loaded = []() -> std::optional<BrotliDecoder> {
    auto create = system_library_function<decltype(BrotliDecoderCreateInstance)>(BROTLI_DECODER_LIBRARY,
                                                                                 "BrotliDecoderCreateInstance");
    auto decompress = system_library_function<decltype(BrotliDecoderDecompressStream)>(
        BROTLI_DECODER_LIBRARY, "BrotliDecoderDecompressStream");
    auto destroy = system_library_function<decltype(BrotliDecoderDestroyInstance)>(BROTLI_DECODER_LIBRARY,
                                                                                  "BrotliDecoderDestroyInstance");
    if (!create || !decompress || !destroy) return std::nullopt;
    return BrotliDecoder{*create, *decompress, *destroy};
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decode(std::span<const uint8_t> compressed, size_t max_bytes) {
  const BrotliDecoder* decoder = brotli_decoder();
  if (!decoder) return std::nullopt;
  BrotliDecoderState* st = decoder->create(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // Merely a starting size; the decoded text usually grows past it.
  out.reserve(compressed.size());
  size_t avail_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  uint8_t chunk[16384];
  BrotliDecoderResult r;
  do {
    // The chunk is offered afresh in each round, so what was produced is its size minus what is
    // left: with 6384 bytes left, 10000 were written.
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    r = decoder->decompress(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof chunk - avail_out;
    // Tested before appending, so `out` never exceeds the limit. The break still passes through
    // the destroy call below, and the error result makes the function answer none.
    if (out.size() + produced > max_bytes) {
      r = BROTLI_DECODER_RESULT_ERROR;
      break;
    }
    // The whole input is handed over at the start, so a further round makes sense only when the
    // decoder ran out of output space; any other result ends the loop.
    out.append(reinterpret_cast<const char*>(chunk), produced);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Both returns below come after this, so the state is released on success and on failure. Input
  // left over after a complete stream also counts as malformed.
  decoder->destroy(st);
  // NEEDS_MORE_INPUT here means the stream was cut short.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// The scan ends at the first equal key, even if its body does not decode; a later entry with the
// same key is not tried.
std::optional<std::string> EmbeddedAssetTable::lookup_page(std::string_view key) const {
  for (const auto& page : pages_)
    if (page.key == key) return brotli_decode(page.compressed);
  return std::nullopt;
}

std::vector<std::string> EmbeddedAssetTable::page_script_hashes(std::string_view) const { return {}; }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the percent sign. A cut-off escape such as "%4" at the end
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      // When a digit is invalid, just the percent sign is copied and the scan goes on with the
      // next character, so "%%41" gives "%A".
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  // Checked after all bytes are joined, because one character can span several escapes: "%C3%A9"
  // is two bytes but a single letter.
  return utf8_lossy(raw);
}

// The views returned refer to string literals, so they outlive the call. The name is lower-cased
// first, so "A.HTML" is text/html as well.
std::string_view media_type_for(std::string_view name) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind KINDS[] = {
      {".html", "text/html"}, {".htm", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".txt", "text/plain"},
  };
  std::string lower = ascii_lower(name);
  for (const auto& k : KINDS)
    if (ends_with(lower, k.ext)) return k.mime;
  return "application/octet-stream";
}

PageResponse resolve_page_request(const EmbeddedAssetTable& table, std::string_view url) {
  // 1. Path without query, fragment and origin.
  size_t cut = url.find_first_of("?#");
  // The query goes first, so a "://" inside it is not taken for an origin. Decoding comes later,
  // so an escaped "%3F" stays part of the path.
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    // The search starts behind the "://". An origin without a path leaves an empty view, which
    // ends up as the main page.
    size_t slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  // 2. One trailing slash.
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // 3. Percent-decoding.
  std::string path = percent_decode(url);
  // 4. Empty path: the main page; else without its leading slash.
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // 5., 6. Candidate keys in order.
  std::string key = "/" + path;
  const std::string candidates[] = {key, key + ".html", key + "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto doc = table.lookup_page(candidate)) {
      // The media type follows the candidate that matched and not the requested path, so a request
      // without an extension still gets text/html from a ".html" key.
      return PageResponse{200, std::string(media_type_for(candidate)), std::move(*doc), candidate};
    }
  }
  return PageResponse{500, "text/plain", "asset not found: " + path, ""};
}

}  // namespace vorlisk
