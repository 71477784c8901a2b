// The embedded page table: request resolution as a table of URLs, the decoded
// bodies against the files in ui/, and the tables that do not decode.
#include "config/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vorlisk {
namespace {

std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(VORLISK_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PageTable, BuiltInPagesDecodeToTheUiFiles) {
  EmbeddedAssetTable table;
  auto pages = table.list_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].key, "/spotlight.html");
  EXPECT_EQ(pages[1].key, "/index.html");
  EXPECT_EQ(table.lookup_page("/index.html"), read_source("ui/index.html"));
  EXPECT_EQ(table.lookup_page("/spotlight.html"), read_source("ui/spotlight.html"));
  // Compressed for real, not stored.
  EXPECT_LT(pages[1].compressed.size(), read_source("ui/index.html").size());
  EXPECT_TRUE(table.page_script_hashes("/index.html").empty());
  EXPECT_TRUE(table.page_script_hashes("/spotlight.html").empty());
  EXPECT_FALSE(table.lookup_page("index.html"));
  EXPECT_FALSE(table.lookup_page("/INDEX.html"));
}

TEST(PageTable, RequestResolution) {
  EmbeddedAssetTable table;
  struct Case {
    const char* url;
    const char* key;  // the page that answers
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"vorlisk://app", "/index.html"},
      {"vorlisk://app/", "/index.html"},
      {"vorlisk://app/index.html", "/index.html"},
      {"/spotlight.html", "/spotlight.html"},
      {"vorlisk://app/spotlight.html?x=1", "/spotlight.html"},
      {"/spotlight.html#top", "/spotlight.html"},
      {"/spotlight.html/", "/spotlight.html"},
      {"/spotlight", "/spotlight.html"},
      {"spotlight.html", "/spotlight.html"},
      {"/Spotlight.html", "/index.html"},        // case matters: last fallback
      {"/index%2ehtml", "/index.html"},          // decoded before the lookup
      {"/spotlight%2Ehtml", "/spotlight.html"},
      {"/no/such/page.js", "/index.html"},
      {"/spotlight.html//", "/index.html"},      // only one slash is dropped
      {"/%ff%fe", "/index.html"},                // ill-formed UTF-8 still resolves
  };
  for (const auto& c : cases) {
    PageResponse r = resolve_page_request(table, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.key, c.key) << c.url;
    EXPECT_EQ(r.mime, "text/html") << c.url;
    EXPECT_EQ(r.body, *table.lookup_page(c.key)) << c.url;
  }
}

std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PageTable, UndecodableBodiesCountAsMissing) {
  const std::string good = compress("<p>spot</p>");
  const std::string cut = good.substr(0, good.size() - 2);
  const std::string junk = "not brotli at all";
  {
    // A broken exact match falls through to the next candidate.
    const EmbeddedPage pages[] = {{"/spotlight.html", bytes(junk)}, {"/spotlight.html.html", bytes(good)},
                                  {"/index.html", bytes(good)}};
    EmbeddedAssetTable table(pages);
    EXPECT_FALSE(table.lookup_page("/spotlight.html"));
    EXPECT_EQ(resolve_page_request(table, "/spotlight.html").key, "/spotlight.html.html");
  }
  {
    // Without a decodable main page there is nothing to fall back to.
    const EmbeddedPage pages[] = {{"/spotlight.html", bytes(good)}, {"/index.html", bytes(cut)}};
    EmbeddedAssetTable table(pages);
    PageResponse r = resolve_page_request(table, "vorlisk://app/missing%20page/?q");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.mime, "text/plain");
    EXPECT_EQ(r.body, "asset not found: missing page");
    EXPECT_EQ(resolve_page_request(table, "/").body, "asset not found: index.html");
    EXPECT_EQ(resolve_page_request(table, "/spotlight.html").status, 200);
  }
  // A body that would decode past the limit is refused.
  const std::string big = compress(std::string(100000, 'a'));
  EXPECT_FALSE(brotli_decode(bytes(big), 50000));
  EXPECT_EQ(brotli_decode(bytes(big), 100000)->size(), 100000u);
}

TEST(PageTable, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%e2%80%94"), "\xE2\x80\x94");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorlisk
