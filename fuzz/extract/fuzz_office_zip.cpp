// Arbitrary bytes as an Office package of each kind, with small caps so that a
// generated zip bomb is cut quickly. Whatever the archive holds, the answer is
// absent or non-empty valid UTF-8 within the text cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extract/office_text.h"
#include "extract/zip_package.h"
#include "text/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto package = vorlisk::ZipPackage::open_bytes(bytes);
  if (!package) return 0;
  const vorlisk::OfficeTextLimits limits{1u << 20, 4u << 20, 256u << 10};
  for (std::string_view kind : {"docx", "xlsx", "pptx"}) {
    auto text = vorlisk::office_package_text(*package, kind, limits);
    if (!text) continue;
    check(!text->empty());
    check(text->size() <= limits.text_bytes);
    check(vorlisk::is_valid_utf8(*text));
  }
  return 0;
}
