// PDF text through the parser's helper process: documents made by Ghostscript
// and LibreOffice read back as pdftotext reads them; a page of drawing only, an
// encrypted document and broken bytes give nothing, quietly.
#include "extract/pdf_text.h"

#include "extract/pdf_parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "extract/support/documents.h"
#include "platform/process_control.h"

namespace vorlisk {
namespace {

using testing::TempFolder;
using testing::document_path;

const Platform& platform() { return *real_platform(); }

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(PdfText, ReadsAsPdftotextDoes) {
  for (const char* name : {"report.pdf", "letter.pdf"}) {
    auto text = extract_pdf_text(platform(), document_path(name));
    ASSERT_TRUE(text) << name;
    if (!testing::have_tool("pdftotext")) continue;
    std::string reference = testing::command_output("pdftotext -q '" + document_path(name) + "' -");
    EXPECT_EQ(words(*text), words(reference)) << name;
  }
  auto report = extract_pdf_text(platform(), document_path("report.pdf"));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("Annual heron survey"), std::string::npos);
  EXPECT_LT(report->find("herons"), report->find("kingfisher"));  // page order
}

// Encrypted with an owner password only: no password is needed to read it.
TEST(PdfText, OwnerPasswordOnlyIsRead) {
  auto text = extract_pdf_text(platform(), document_path("owner-only.pdf"));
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
  for (const auto& path : cases) EXPECT_FALSE(extract_pdf_text(platform(), path)) << path;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PdfText, FileOverTheCapIsNotParsed) {
  PdfTextLimits limits;
  limits.file_bytes = 1000;
  EXPECT_FALSE(extract_pdf_text(platform(), document_path("report.pdf"), limits));
}

// A one-page document saying `text` that also carries `ballast` bytes in a
// stream nothing refers to, with an exact cross-reference table.
std::string pdf_with_ballast(const std::string& text, size_t ballast) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(ballast) + " >>\nstream\n" + std::string(ballast, 'x') + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    const std::string n = std::to_string(at);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(PdfText, ParserOverItsMemoryLimitGivesNothing) {
  // The document's bytes alone (8 MiB) are more than the limit allows, in every
  // build type; a small document parses well under it.
  TempFolder tmp;
  const std::string heavy = tmp.write("heavy.pdf", pdf_with_ballast("heavy heron", 8u << 20));
  const std::string light = tmp.write("light.pdf", pdf_with_ballast("light heron", 0));
  PdfTextLimits limits;
  limits.memory_bytes = 1u << 20;
  EXPECT_FALSE(extract_pdf_text(platform(), heavy, limits));
  auto unlimited = extract_pdf_text(platform(), heavy);
  ASSERT_TRUE(unlimited) << "the same document under the default limit";
  EXPECT_NE(unlimited->find("heavy heron"), std::string::npos) << *unlimited;
  limits.memory_bytes = 64u << 20;
  auto small = extract_pdf_text(platform(), light, limits);
  ASSERT_TRUE(small);
  EXPECT_NE(small->find("light heron"), std::string::npos) << *small;
}

// The machine's processes, running from another executable path.
struct RunningFrom final : LinuxProcessControl {
  explicit RunningFrom(Result<std::string> path) : executable(std::move(path)) {}
  Result<std::string> executable_path() const override { return executable; }
  Result<std::string> executable;
};

TEST(PdfText, HelperIsARegularFileBesideTheExecutable) {
  TempFolder tmp;
  const std::string beside = tmp.write("bin/vorlisk-pdf-text", "");
  tmp.write("folder/vorlisk-pdf-text/inside", "");
  // The test executable has no helper beside it: the build tree's is the fallback.
  const std::string fallback = pdf_text_helper_path(platform());
  ASSERT_NE(fallback, beside);
  struct Case {
    Result<std::string> executable;
    std::string helper;
  };
  const std::vector<Case> cases = {
      {tmp.path("bin/vorlisk"), beside},
      {tmp.path("elsewhere/vorlisk"), fallback},
      {tmp.path("folder/vorlisk"), fallback},  // a folder of the helper's name
      {make_error("No such file or directory (os error 2)"), fallback},
  };
  for (const Case& c : cases) {
    const std::string label = c.executable.ok() ? *c.executable : c.executable.error();
    EXPECT_EQ(pdf_text_helper_path(LinuxPlatform({.processes = std::make_shared<RunningFrom>(c.executable)})), c.helper)
        << label;
  }
}

TEST(PdfText, ParserInProcessIsSilentOnBrokenInput) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pdf_text_in_process("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vorlisk
