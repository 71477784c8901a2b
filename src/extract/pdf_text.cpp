// Starts the helper with the limits as arguments and takes its standard output
// as the text; every other ending is "no text".
#include "extract/pdf_text.h"

#include <filesystem>
#include <system_error>

#include "platform/process_start.h"

namespace vorlisk {

std::string pdf_text_helper_path() {
  if (auto self = current_executable_path(); self.ok()) {
    std::string beside = (std::filesystem::path(*self).parent_path() / PDF_TEXT_HELPER_NAME).string();
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return VORLISK_PDF_TEXT_HELPER;
}

std::optional<std::string> extract_pdf_text(const std::string& path, const PdfTextLimits& limits) {
  try {
    const std::string helper = limits.helper.empty() ? pdf_text_helper_path() : limits.helper;
    ProcessResult result = run_limited_process(
        helper, {std::to_string(limits.memory_bytes), std::to_string(limits.file_bytes), path}, limits.process);
    if (result.status != ProcessStatus::Done || result.output.empty()) return std::nullopt;
    return std::move(result.output);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorlisk
