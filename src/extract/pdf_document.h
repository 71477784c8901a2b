// A PDF document's bytes, read for the parser (by the PDF text helper from
// its path, or by the program for a document that the helper cannot open
// itself). Apart from the parser, so that the program links no PDF library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_access.h"

namespace vorlisk {

// The whole file as its size reads when opened through `files` (bytes
// appended meanwhile are left out), or nothing when it cannot be read, is not a
// regular file or is larger than `max_bytes`.
std::optional<std::string> read_pdf_document(const FileAccess& files, const std::string& path, uint64_t max_bytes);

}  // namespace vorlisk
