// PDF text through the parser's helper process: documents made by Ghostscript
// and LibreOffice read back as pdftotext reads them; a page of drawing only, an
// encrypted document and broken bytes give nothing, quietly.
#include "extract/pdf_text.h"

#include "extract/pdf_parse.h"

#include <gtest/gtest.h>

#include <sstream>

#include "extract/support/documents.h"

namespace vorlisk {
namespace {

using testing::TempFolder;
using testing::document_path;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(PdfText, ReadsAsPdftotextDoes) {
  for (const char* name : {"report.pdf", "letter.pdf"}) {
    auto text = extract_pdf_text(document_path(name));
    ASSERT_TRUE(text) << name;
    if (!testing::have_tool("pdftotext")) continue;
    std::string reference = testing::command_output("pdftotext -q '" + document_path(name) + "' -");
    EXPECT_EQ(words(*text), words(reference)) << name;
  }
  auto report = extract_pdf_text(document_path("report.pdf"));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("Annual heron survey"), std::string::npos);
  EXPECT_LT(report->find("herons"), report->find("kingfisher"));  // page order
}

// Encrypted with an owner password only: no password is needed to read it.
TEST(PdfText, OwnerPasswordOnlyIsRead) {
  auto text = extract_pdf_text(document_path("owner-only.pdf"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("the osprey nests here"), std::string::npos);
}

TEST(PdfText, NothingFromDrawingsEncryptionOrBrokenBytes) {
  TempFolder tmp;
  std::string report = testing::read_bytes(document_path("report.pdf"));
  const std::string cases[] = {
      document_path("scanned.pdf"),
      document_path("locked.pdf"),
      tmp.path("missing.pdf"),
      tmp.write("empty.pdf", ""),
      tmp.write("garbage.pdf", "%PDF-1.7\n" + std::string(5000, '\x9c') + "\n%%EOF"),
      tmp.write("truncated.pdf", report.substr(0, report.size() / 3)),
  };
  ::testing::internal::CaptureStderr();
  for (const auto& path : cases) EXPECT_FALSE(extract_pdf_text(path)) << path;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PdfText, FileOverTheCapIsNotParsed) {
  PdfTextLimits limits;
  limits.file_bytes = 1000;
  EXPECT_FALSE(extract_pdf_text(document_path("report.pdf"), limits));
}

TEST(PdfText, ParserOverItsMemoryLimitGivesNothing) {
  PdfTextLimits limits;
  limits.memory_bytes = 1u << 20;
  EXPECT_FALSE(extract_pdf_text(document_path("letter.pdf"), limits));
  EXPECT_TRUE(extract_pdf_text(document_path("letter.pdf")));
}

TEST(PdfText, ParserInProcessIsSilentOnBrokenInput) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pdf_text_in_process("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vorlisk
