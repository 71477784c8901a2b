// Starts the helper with the limits as arguments and takes its standard output
// as the text; every other ending is "no text".
#include "extract/pdf_text.h"

#include "platform/helper_program.h"

namespace vorlisk {

std::string pdf_text_helper_path(const Platform& platform) {
  return helper_program_path(platform, PDF_TEXT_HELPER_NAME, VORLISK_PDF_TEXT_HELPER);
}

std::optional<std::string> extract_pdf_text(const Platform& platform, const std::string& path,
                                            const PdfTextLimits& limits) {
  try {
    const std::string helper = limits.helper.empty() ? pdf_text_helper_path(platform) : limits.helper;
    ProcessResult result = platform.run_limited_process(
        helper, {std::to_string(limits.memory_bytes), std::to_string(limits.file_bytes), path}, limits.process);
    if (result.status != ProcessStatus::Done || result.output.empty()) return std::nullopt;
    return std::move(result.output);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorlisk
