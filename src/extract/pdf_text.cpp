// Starts the helper with the limits as arguments and takes its standard output
// as the text; every other ending is "no text". A file of a drive that is not
// mounted reaches the helper as a private copy read through the platform.
#include "extract/pdf_text.h"

#include "common/path_style.h"
#include "extract/pdf_document.h"
#include "platform/drive_paths.h"
#include "platform/private_file.h"
#include "platform/helper_program.h"
#include "platform/process_control.h"

namespace vorlisk {

std::string pdf_text_helper_path(const Platform& platform) {
  return helper_program_path(platform, PDF_TEXT_HELPER_NAME, VORLISK_PDF_TEXT_HELPER);
}

namespace {

// A document the helper cannot open itself (a drive that is not mounted, read
// here from the volume's own records) is handed over as a private copy, removed
// when the extraction ends.
class HelperDocument {
 public:
  HelperDocument(const Platform& platform, const std::string& path, uint64_t max_bytes) : path_(path) {
    const std::optional<Result<std::string>> local = drive_local_path(path);
    if (!local || local->ok()) return;
    std::optional<std::string> bytes = read_pdf_document(platform.files(), path, max_bytes);
    if (!bytes) return;
    Result<std::string> copy = write_private_program("vorlisk-pdf-", "document.pdf", *bytes);
    if (!copy.ok()) return;
    copy_ = *copy;
    // The helper's read takes no link on the way; TMPDIR may hold one.
    Result<std::string> canonical = platform.files().canonical_path(copy_);
    path_ = canonical ? *canonical : copy_;
  }
  ~HelperDocument() {
    if (!copy_.empty()) remove_private_program(copy_);
  }
  HelperDocument(const HelperDocument&) = delete;
  HelperDocument& operator=(const HelperDocument&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string copy_;
};

}  // namespace

std::optional<std::string> extract_pdf_text(const Platform& platform, const std::string& path,
                                            const PdfTextLimits& limits) {
  try {
    const std::string helper = limits.helper.empty() ? pdf_text_helper_path(platform) : limits.helper;
    const HelperDocument document(platform, path, limits.file_bytes);
    ProcessResult result = platform.processes().run_limited_process(
        helper, {std::to_string(limits.memory_bytes), std::to_string(limits.file_bytes), document.path()},
        limits.process);
    if (result.status != ProcessStatus::Done || result.output.empty()) return std::nullopt;
    return std::move(result.output);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorlisk
