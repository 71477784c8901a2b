// poppler-cpp from the document's bytes in memory (load_from_raw_data), page
// text converted to UTF-8.
#include "extract/pdf_parse.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>


namespace vorlisk {
namespace {

void drop_message(const std::string&, void*) {}

}  // namespace

std::optional<std::string> pdf_text_in_process(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  try {
    poppler::set_debug_error_function(drop_message, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    // Locked: it needs a user password. A document encrypted with an owner
    // password only opens for anyone and is read like any other.
    if (!doc || doc->is_locked()) return std::nullopt;
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 = page->text().to_utf8();
      text.append(utf8.data(), utf8.size());
    }
    // A page without text still gives its line and page breaks.
    if (text.find_first_not_of(" \t\r\n\f") == std::string::npos) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorlisk
