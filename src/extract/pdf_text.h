// The text of a PDF document, for content search. The parser runs in a separate
// process with limits (see platform/isolated_call.h), so a crafted or broken
// document can crash it, make it run for minutes or grow without end and the
// program only sees a failed extraction. An encrypted document, one that cannot
// be loaded and one without any text all answer nothing: the caller then
// searches the file's raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/isolated_call.h"

namespace vorlisk {

struct PdfTextLimits {
  uint64_t file_bytes = 100ull << 20;  // a larger file (as it is now) is not parsed
  IsolationLimits isolation{};
};

// The text of the PDF file at `path`: every page's text as UTF-8 in page order,
// each page ending in a form feed; nothing when the file cannot be read or parsed, is
// encrypted, holds no text but white space or the parser hit a limit.
std::optional<std::string> extract_pdf_text(const std::string& path, const PdfTextLimits& limits = {});

// The parser itself, in the calling process and without limits: for the
// isolated child and for fuzzing. Silent: the library's messages are dropped.
std::optional<std::string> pdf_text_in_process(std::string_view bytes);

}  // namespace vorlisk
