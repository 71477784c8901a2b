// The PDF parser proper (poppler-cpp), run inside the PDF text helper program:
// never call it in the program itself on documents from outside (see
// pdf_text.h for why and for the call that does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorlisk {

// The whole file as its size reads when opened through `platform` (bytes
// appended meanwhile are left out), or nothing when it cannot be read, is not a
// regular file or is larger than `max_bytes`.
std::optional<std::string> read_pdf_document(const Platform& platform, const std::string& path, uint64_t max_bytes);

// Every page's text as UTF-8 in page order, in the library's default layout
// (each page ending in a line feed and a form feed); nothing when the document
// cannot be loaded, needs a user password or holds nothing but white space. Silent: the
// library's messages are dropped.
std::optional<std::string> pdf_text_in_process(std::string_view bytes);

}  // namespace vorlisk
