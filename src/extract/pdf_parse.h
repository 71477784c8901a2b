// The PDF parser proper (poppler-cpp), run inside the PDF text helper program:
// never call it in the program itself on documents from outside (see
// pdf_text.h for why and for the call that does).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlisk {

// Every page's text as UTF-8 in page order, in the library's default layout
// (each page ending in a line feed and a form feed); nothing when the document
// cannot be loaded, needs a user password or holds nothing but white space. Silent: the
// library's messages are dropped.
std::optional<std::string> pdf_text_in_process(std::string_view bytes);

}  // namespace vorlisk
