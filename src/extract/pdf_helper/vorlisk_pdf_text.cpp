// vorlisk-pdf-text MEMORY_BYTES MAX_FILE_BYTES PATH: prints the text of the PDF
// at PATH on standard output and exits 0; exits HELPER_NO_ANSWER when there is
// none. Started by the program for each PDF, with its processor-time limit set
// from outside; it limits its own address space first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/pdf_document.h"
#include "extract/pdf_parse.h"
#include "platform/limited_process.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace vorlisk;
  if (argc != 4) return HELPER_NO_ANSWER;
  const uint64_t memory_bytes = std::strtoull(argv[1], nullptr, 10);
  limit_own_address_space(memory_bytes);
  try {
    // The parser holds the whole document: one larger than the memory it may
    // take is refused before it is read, whatever the allocator of this build
    // does when the limit is reached.
    const uint64_t max_bytes = std::min<uint64_t>(std::strtoull(argv[2], nullptr, 10), memory_bytes);
    auto bytes = read_pdf_document(real_platform()->files(), argv[3], max_bytes);
    if (!bytes) return HELPER_NO_ANSWER;
    auto text = pdf_text_in_process(*bytes);
    bytes.reset();
    if (!text) return HELPER_NO_ANSWER;
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) return 102;
    return 0;
  } catch (...) {
    return 102;
  }
}
