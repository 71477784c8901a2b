// The text of a PDF document, for content search. The parser runs in a helper
// program (vorlisk-pdf-text, next to the executable) with limits on processor
// time, memory, wall-clock time and answer size (platform/limited_process.h), so
// a crafted or broken document can crash it, make it run for minutes or grow
// without end, and the program only sees a failed extraction. A document that
// needs a user password, one that cannot be loaded and one without any text all answer
// nothing: the caller then searches the file's raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/limited_process.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr const char* PDF_TEXT_HELPER_NAME = "vorlisk-pdf-text";

struct PdfTextLimits {
  uint64_t file_bytes = 100ull << 20;    // a larger file (as it is now) is not parsed
  uint64_t memory_bytes = 1ull << 30;    // address space the parser may take beyond its start-up
  ProcessLimits process{};
  std::string helper;                    // empty: pdf_text_helper_path()
};

// The helper next to the platform's running executable, else the one of the
// build tree.
std::string pdf_text_helper_path(const Platform& platform);

// The text of the PDF file at `path`: every page's text as UTF-8 in page order,
// each page ending in a form feed; nothing when the file cannot be read or
// parsed, needs a user password, holds no text but white space, or the parser hit a limit.
// The helper runs through `platform`.
std::optional<std::string> extract_pdf_text(const Platform& platform, const std::string& path,
                                            const PdfTextLimits& limits = {});

}  // namespace vorlisk
