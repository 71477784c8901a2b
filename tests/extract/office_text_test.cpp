// Office text: the exact rules of the markup walk and the entities on tiny
// hand-made parts, then real packages made by LibreOffice (checked against known
// words and against pdftotext of the same document printed by LibreOffice), and
// packages re-packed with the zip tool: stored entries, reordered slides, an
// encrypted entry, a damaged CRC, invalid UTF-8, and the size caps.
#include "extract/office_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "extract/support/documents.h"
#include "platform/platform.h"

namespace vorlisk {
namespace {

using testing::TempFolder;
using testing::document_path;

const Platform& platform() { return *real_platform(); }

std::string walk(std::string_view markup) {
  std::string out;
  append_markup_text(markup, out);
  return out;
}

std::string decode(std::string_view run) {
  std::string out;
  append_xml_text(run, out);
  return out;
}

TEST(MarkupWalk, TextAndLineFeeds) {
  const std::pair<const char*, std::string> cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld\n"},
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>", "Hello\n"},
      {"<w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t>", "a\nb\nc"},
      // The end of the paragraph properties also begins with "</w:p".
      {"<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>", "\nx\n"},
      // A tab-stop list: one for the list, one per stop, one for </w:pPr>.
      {"<w:pPr><w:tabs><w:tab w:val=\"left\"/><w:tab w:val=\"right\"/></w:tabs></w:pPr>", "\n\n\n\n"},
      {"<w:t xml:space=\"preserve\"> a </w:t>", " a "},
      {"<w:t a=\"1>2\">x</w:t>", "2\">x"},
      {"<w:t <b>x", "x"},
      {"<a:p><a:r><a:t>s</a:t></a:r><a:br/></a:p><a:prstGeom></a:prstGeom>", "s\n\n\n"},
      {"<x:p>other prefix</x:p><w:b>bold</w:b>", "other prefixbold"},
      {"<!-- note -->x", "x"},
      {"<!-- a>b -->x", "b -->x"},
      {"a > b", "a > b"},
      {"ab<w:p never closed", "ab"},
      {"ab</w:p never closed", "ab\n"},
      {"ab</w:", "ab"},
      {"<?xml version=\"1.0\"?>\n<root/>", "\n"},
      {"\xEF\xBB\xBF<w:t>x</w:t>", "\xEF\xBB\xBFx"},
      {"<![CDATA[<w:p>]]>", "]]>"},
      {"", ""},
  };
  for (const auto& [markup, expected] : cases) EXPECT_EQ(walk(markup), expected) << markup;
}

TEST(MarkupWalk, OnlyTheFivePredefinedEntities) {
  const std::pair<const char*, const char*> cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"Fish &amp; Chips", "Fish & Chips"},
      {"&amp;lt;", "&lt;"},  // a decoded ampersand starts nothing
      {"&amp", "&amp"},
      {"&lt", "&lt"},
      {"&AMP;&Lt;", "&AMP;&Lt;"},
      {"&#65;&#x41;&nbsp;", "&#65;&#x41;&nbsp;"},
      {"a&", "a&"},
      {"&l", "&l"},
      {"&&amp;", "&&"},
  };
  for (const auto& [run, expected] : cases) EXPECT_EQ(decode(run), expected) << run;
  EXPECT_EQ(walk("<w:t>&lt;tag&gt;</w:t>"), "<tag>");  // a decoded "<" opens no tag
}

// The non-empty lines of a text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \f\r") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(OfficeText, WordDocumentMadeByLibreOffice) {
  auto text = extract_office_text(platform().files(), document_path("letter.docx"), "docx");
  ASSERT_TRUE(text);
  // The line feed after the XML declaration, then one for </w:pPr> and one for </w:p>.
  EXPECT_EQ(*text,
            "\n\nQuarterly zephyr report for Belvane\n"
            "\nSecond paragraph: Fish & Chips <tag> \"quoted\" it&apos;s done\n"
            "\nLine one\nLine two\n");
  if (!testing::have_tool("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
  // The same document printed to PDF by LibreOffice, read back by pdftotext.
  std::string printed = testing::command_output("pdftotext -q '" + document_path("letter.pdf") + "' -");
  EXPECT_EQ(lines(*text), lines(printed));
}

TEST(OfficeText, WorkbookSharedStringsFirstThenEverySheet) {
  auto text = extract_office_text(platform().files(), document_path("ledger.xlsx"), "xlsx");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("\nMarmaladeGooseberrySecond sheet quince\n", 0), 0u) << *text;
  // Cell values (a shared string's index, the digits of a number) and formulas follow.
  size_t number = text->find("4217");
  size_t formula = text->find("B1*2");
  EXPECT_NE(number, std::string::npos);
  EXPECT_NE(formula, std::string::npos);
  EXPECT_LT(number, formula);
}

TEST(OfficeText, PresentationSlidesInArchiveOrder) {
  auto text = extract_office_text(platform().files(), document_path("slides.pptx"), "pptx");
  ASSERT_TRUE(text);
  size_t a = text->find("First slide aardvark");
  size_t b = text->find("Second slide badger");
  size_t c = text->find("Third slide capybara");
  ASSERT_NE(c, std::string::npos) << *text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Layouts, masters and notes add nothing: only the three slides' words are there.
  EXPECT_EQ(lines(*text), (std::vector<std::string>{"First slide aardvark", "Second slide badger",
                                                     "Third slide capybara"}));
}

TEST(OfficeText, NothingWithoutAReadablePackageOfThatKind) {
  TempFolder tmp;
  EXPECT_FALSE(extract_office_text(platform().files(), tmp.path("missing.docx"), "docx"));
  EXPECT_FALSE(extract_office_text(platform().files(), tmp.write("old.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                                             std::string(600, 'x')),
                                   "docx"));
  EXPECT_FALSE(extract_office_text(platform().files(), tmp.write("empty.docx", ""), "docx"));
  EXPECT_FALSE(extract_office_text(platform().files(), document_path("letter.docx"), "odt"));
  EXPECT_FALSE(extract_office_text(platform().files(), document_path("letter.docx"), "pptx"));  // no slides in a letter
  EXPECT_FALSE(extract_office_text(platform().files(), document_path("ledger.xlsx"), "docx"));
  // A FIFO named like a document is refused at once instead of waiting for a writer.
  std::string fifo = tmp.path("pipe.docx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(extract_office_text(platform().files(), fifo, "docx"));
}

class RepackedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tool("zip") || !testing::have_tool("unzip")) GTEST_SKIP() << "zip/unzip not installed";
  }
  TempFolder tmp_;
};

const std::vector<std::string> LETTER_ENTRIES = {
    "[Content_Types].xml", "_rels/.rels", "docProps/core.xml", "docProps/app.xml", "word/_rels/document.xml.rels",
    "word/document.xml", "word/styles.xml", "word/fontTable.xml", "word/settings.xml"};

TEST_F(RepackedPackage, StoredEntriesReadAsDeflatedOnes) {
  tmp_.unpack(document_path("letter.docx"), "letter");
  std::string stored = tmp_.pack("stored.docx", "letter", LETTER_ENTRIES, "-0");
  ASSERT_NE(testing::read_bytes(stored).find("zephyr"), std::string::npos);  // really stored
  EXPECT_EQ(extract_office_text(platform().files(), stored, "docx"), extract_office_text(platform().files(), document_path("letter.docx"), "docx"));
}

TEST_F(RepackedPackage, ReorderedSlidesKeepTheArchiveOrder) {
  tmp_.unpack(document_path("slides.pptx"), "slides");
  std::string path = tmp_.pack("reordered.pptx", "slides",
                               {"ppt/slides/slide3.xml", "ppt/slides/_rels/slide3.xml.rels", "ppt/slides/slide1.xml",
                                "ppt/slides/slide2.xml", "ppt/presentation.xml"});
  auto text = extract_office_text(platform().files(), path, "pptx");
  ASSERT_TRUE(text);
  EXPECT_EQ(lines(*text), (std::vector<std::string>{"Third slide capybara", "First slide aardvark",
                                                     "Second slide badger"}));
}

TEST_F(RepackedPackage, EncryptedEntriesAddNothing) {
  tmp_.unpack(document_path("slides.pptx"), "slides");
  std::string path = tmp_.pack("secret.pptx", "slides", {"ppt/slides/slide1.xml", "ppt/slides/slide3.xml"});
  tmp_.pack("secret.pptx", "slides", {"ppt/slides/slide2.xml"}, "-e -P password");  // appended, encrypted
  auto text = extract_office_text(platform().files(), path, "pptx");
  ASSERT_TRUE(text);
  EXPECT_EQ(lines(*text), (std::vector<std::string>{"First slide aardvark", "Third slide capybara"}));

  tmp_.unpack(document_path("letter.docx"), "letter");
  EXPECT_FALSE(extract_office_text(platform().files(), tmp_.pack("secret.docx", "letter", LETTER_ENTRIES, "-e -P password"), "docx"));
}

TEST_F(RepackedPackage, DamagedEntryAddsNothingAtAll) {
  tmp_.unpack(document_path("slides.pptx"), "slides");
  std::string path = tmp_.pack("damaged.pptx", "slides",
                               {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}, "-0");
  // One letter of the stored second slide changed: its CRC-32 no longer matches.
  std::string bytes = testing::read_bytes(path);
  size_t at = bytes.find("badger");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'B';
  tmp_.write("damaged.pptx", bytes);
  auto text = extract_office_text(platform().files(), path, "pptx");
  ASSERT_TRUE(text);
  EXPECT_EQ(lines(*text), (std::vector<std::string>{"First slide aardvark", "Third slide capybara"}));
}

TEST_F(RepackedPackage, HandMadeParts) {
  tmp_.write("p/ppt/slides/slide1.xml", "<a:p>good</a:p>");
  tmp_.write("p/ppt/slides/slide2.xml", "<a:p>bad \xFF byte</a:p>");
  tmp_.write("p/ppt/slides/_rels/slide1.xml.rels", "<Relationships>rels text</Relationships>");
  tmp_.write("p/ppt/slide/slide9.xml", "<a:p>wrong folder</a:p>");
  tmp_.write("p/ppt/slides/slide10.xml", "\n");
  std::string pptx = tmp_.pack("hand.pptx", "p",
                               {"ppt/slides/slide10.xml", "ppt/slides/slide2.xml", "ppt/slides/_rels/slide1.xml.rels",
                                "ppt/slide/slide9.xml", "ppt/slides/slide1.xml"});
  EXPECT_EQ(extract_office_text(platform().files(), pptx, "pptx"), std::optional<std::string>("\ngood\n"));

  tmp_.write("w/Word/document.xml", "<w:t>capital W</w:t>");
  EXPECT_FALSE(extract_office_text(platform().files(), tmp_.pack("capital.docx", "w", {"Word/document.xml"}), "docx"));
  // Only white space between tags is still text, and it is answered.
  tmp_.write("d/word/document.xml", "<?xml version=\"1.0\"?>\n<w:document/>");
  EXPECT_EQ(extract_office_text(platform().files(), tmp_.pack("blank.docx", "d", {"word/document.xml"}), "docx"),
            std::optional<std::string>("\n"));

  tmp_.write("x/xl/workbook.xml", "<workbook>Sheet names</workbook>");
  EXPECT_FALSE(extract_office_text(platform().files(), tmp_.pack("empty.xlsx", "x", {"xl/workbook.xml"}), "xlsx"));
  tmp_.write("x/xl/sharedStrings.xml", "<sst><si><t>Alpha</t></si><si><t>Beta</t></si></sst>");
  tmp_.write("x/xl/worksheets/sheet2.xml", "<c><v>1</v></c>");
  tmp_.write("x/xl/worksheets/sheet1.xml", "<c><v>0</v></c>");
  std::string xlsx = tmp_.pack("strings.xlsx", "x",
                               {"xl/worksheets/sheet2.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml",
                                "xl/sharedStrings.xml"});
  EXPECT_EQ(extract_office_text(platform().files(), xlsx, "xlsx"), std::optional<std::string>("AlphaBeta10"));
}

TEST_F(RepackedPackage, CapsOnEntriesReadsAndText) {
  const std::string big(5000, 'b');
  tmp_.write("p/ppt/slides/slide1.xml", "<a:t>small</a:t>");
  tmp_.write("p/ppt/slides/slide2.xml", "<a:t>" + big + "</a:t>");
  tmp_.write("p/ppt/slides/slide3.xml", "<a:t>" + std::string(3000, 'c') + "</a:t>");
  tmp_.write("p/ppt/slides/slide4.xml", "<a:t>tail</a:t>");
  std::string path = tmp_.pack("caps.pptx", "p",
                               {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml",
                                "ppt/slides/slide4.xml"});
  OfficeTextLimits one_entry{4096, 1u << 20, 1u << 20};
  EXPECT_EQ(extract_office_text(platform().files(), path, "pptx", one_entry), "small" + std::string(3000, 'c') + "tail");
  // 16 + 4097 bytes are spent on the first two entries; the third does not fit
  // and uses up the rest, so the fourth is not read either.
  OfficeTextLimits read_budget{4096, 7000, 1u << 20};
  EXPECT_EQ(extract_office_text(platform().files(), path, "pptx", read_budget), "small");
  OfficeTextLimits text_cap{1u << 20, 1u << 20, 3010};
  EXPECT_EQ(extract_office_text(platform().files(), path, "pptx", text_cap), "small" + std::string(3000, 'c') + "tail");
}

TEST(OfficeText, ZipBombIsCutAtTheCap) {
  // A 512 MiB slide of zeros in a 500 KiB package: read up to the entry cap and
  // dropped, so the small slide after it still counts.
  auto start = std::chrono::steady_clock::now();
  auto text = extract_office_text(platform().files(), document_path("bomb.pptx"), "pptx", OfficeTextLimits{8u << 20, 64u << 20, 1u << 20});
  EXPECT_EQ(text, std::optional<std::string>("after the bomb\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorlisk
