// The embedded page table: request resolution as a table of URLs, the decoded
// bodies against the pages in ui/ (the main page as the build assembled it from
// ui/main/), and the tables that do not decode.
#include "config/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace vorlisk {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::string read_source(const std::string& rel) { return read_file(std::string(VORLISK_SOURCE_DIR) + "/" + rel); }
// A module's text as the page holds it: its import statements are left out.
std::string without_imports(const std::string& text) {
  static const std::regex import_statement("^import [^;]*;\n", std::regex::multiline);
  return std::regex_replace(text, import_statement, "");
}

TEST(PageTable, BuiltInPagesDecodeToTheUiFiles) {
  EmbeddedAssetTable table(builtin_pages());
  auto pages = table.list_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].key, "/spotlight.html");
  EXPECT_EQ(pages[1].key, "/index.html");
  const std::string built_main = read_file(std::string(VORLISK_BUILT_UI) + "/index.html");
  ASSERT_FALSE(built_main.empty());
  EXPECT_EQ(table.lookup_page("/index.html"), built_main);
  EXPECT_EQ(table.lookup_page("/spotlight.html"), read_source("ui/spotlight.html"));
  // Compressed for real, not stored.
  EXPECT_LT(pages[1].compressed.size(), built_main.size());
  EXPECT_TRUE(table.page_script_hashes("/index.html").empty());
  EXPECT_TRUE(table.page_script_hashes("/spotlight.html").empty());
  EXPECT_FALSE(table.lookup_page("index.html"));
  EXPECT_FALSE(table.lookup_page("/INDEX.html"));
}

TEST(PageTable, MainPageHoldsEveryPartOfUiMain) {
  const std::string served = *EmbeddedAssetTable(builtin_pages()).lookup_page("/index.html");
  EXPECT_EQ(served.find("<!-- include "), std::string::npos);
  EXPECT_EQ(served.rfind("<!DOCTYPE html>", 0), 0u);
  size_t parts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VORLISK_SOURCE_DIR) + "/ui/main")) {
    std::string name = entry.path().filename().string();
    if (name == "index.html") continue;
    const std::string text = without_imports(read_file(entry.path().string()));
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(served.find(text), std::string::npos) << name << " is not in the served page";
    ++parts;
  }
  EXPECT_GT(parts, 2u);
  // The style sheet sits in its own element; the scripts are one module, which
  // imports nothing more, and the layout module needs no page state.
  const std::string style = read_source("ui/main/style.css"), layout = read_source("ui/main/layout.js");
  EXPECT_NE(served.find("<style>\n" + style + "</style>\n"), std::string::npos);
  EXPECT_NE(served.find("<script type=\"module\">\n"), std::string::npos);
  EXPECT_EQ(served.find("\nimport "), std::string::npos);
  EXPECT_EQ(layout.find("import "), std::string::npos);
  EXPECT_NE(served.find(layout), std::string::npos);
}

TEST(PageTable, RequestResolution) {
  EmbeddedAssetTable table(builtin_pages());
  struct Case {
    const char* url;
    const char* key;  // the page that answers; empty: "asset not found: " + missing
    const char* missing = "";
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"vorlisk://app", "/index.html"},
      {"vorlisk://app/", "/index.html"},
      {"vorlisk://app/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/spotlight.html", "/spotlight.html"},
      {"vorlisk://app/spotlight.html?x=1", "/spotlight.html"},
      {"/spotlight.html#top", "/spotlight.html"},
      {"/spotlight.html/", "/spotlight.html"},
      {"/spotlight", "/spotlight.html"},
      {"spotlight.html", "/spotlight.html"},
      {"/index%2ehtml", "/index.html"},  // decoded before the lookup
      {"/spotlight%2Ehtml", "/spotlight.html"},
      // Unknown paths fail, whatever they look like; none lands on the main page.
      {"/Spotlight.html", "", "Spotlight.html"},  // case matters
      {"/no/such/page.js", "", "no/such/page.js"},
      {"vorlisk://app/main/cards.js?v=2", "", "main/cards.js"},
      {"/spotlight.html//", "", "spotlight.html/"},  // only one slash is dropped
      {"/missing%20page/", "", "missing page"},
      {"/%ff%fe", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // ill-formed UTF-8 is named as decoded
  };
  for (const auto& c : cases) {
    PageResponse r = resolve_page_request(table, c.url);
    if (*c.key) {
      EXPECT_EQ(r.status, 200) << c.url;
      EXPECT_EQ(r.key, c.key) << c.url;
      EXPECT_EQ(r.mime, "text/html") << c.url;
      EXPECT_EQ(r.body, *table.lookup_page(c.key)) << c.url;
    } else {
      EXPECT_EQ(r.status, 500) << c.url;
      EXPECT_EQ(r.key, "") << c.url;
      EXPECT_EQ(r.mime, "text/plain") << c.url;
      EXPECT_EQ(r.body, std::string("asset not found: ") + c.missing) << c.url;
    }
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
    // A main page that does not decode is missing; the other page still serves.
    const EmbeddedPage pages[] = {{"/spotlight.html", bytes(good)}, {"/index.html", bytes(cut)}};
    EmbeddedAssetTable table(pages);
    PageResponse r = resolve_page_request(table, "/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.mime, "text/plain");
    EXPECT_EQ(r.body, "asset not found: index.html");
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
