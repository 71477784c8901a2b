// Arbitrary bytes through the markup walk. Properties that hold for any input:
// the text is never longer than the markup (a tag gives at most one byte, an
// entity fewer bytes than it spans), markup without "<" and "&" comes out as it
// went in, and valid UTF-8 stays valid (cuts fall only at ASCII bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extract/office_text.h"
#include "text/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  std::string text;
  vorlisk::append_markup_text(markup, text);
  check(text.size() <= markup.size());
  if (markup.find_first_of("<&") == std::string_view::npos) check(text == markup);
  if (vorlisk::is_valid_utf8(markup)) check(vorlisk::is_valid_utf8(text));

  std::string run;
  vorlisk::append_xml_text(markup, run);
  check(run.size() <= markup.size());
  return 0;
}
