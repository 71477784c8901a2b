// The scan behind a content search: given the candidate files, a search text and
// a cancel flag, decide for every candidate whether its content holds the text,
// on up to MAX_WORKERS threads at background priority while a ticker reports
// progress every 200 ms. PDF, DOCX, XLSX and PPTX files are searched in their
// extracted text; every other file, and a document that yields no text, is
// scanned raw (see raw_scan.h). Files over CONTENT_MAX_FILE_BYTES by the index
// and files whose content is online-only are counted and never opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"

namespace vorlisk {

inline constexpr uint64_t CONTENT_MAX_FILE_BYTES = 104'857'600;
inline constexpr unsigned MAX_WORKERS = 8;

// How a file is read, by the extension of its last path component.
enum class ExtractKind : uint8_t { Plain, Pdf, Docx, Xlsx, Pptx };

// The text after the last "." of the last component ("\" and "/" both separate
// components), ASCII letters lower-cased; empty when the component has no ".".
std::string file_extension(std::string_view path);
ExtractKind extract_kind(std::string_view path);

// One file to scan: its full path and its logical size as the index knows it.
struct ContentCandidate {
  std::string path;
  uint64_t size = 0;
};

// What a scan found. Every candidate handed out is counted in exactly one of
// the three counters; a cancelled scan leaves the rest uncounted.
struct ContentScanOutcome {
  std::vector<uint64_t> matches;  // positions in the candidate list, ascending
  uint64_t scanned = 0;           // went through a matching route, matched or not, readable or not
  uint64_t skipped = 0;           // larger than CONTENT_MAX_FILE_BYTES by the index
  uint64_t skipped_cloud = 0;     // online-only content
};

// The text of a document of kind Pdf, Docx, Xlsx or Pptx, or nothing.
using DocumentTextReader = std::function<std::optional<std::string>(const std::string& path, ExtractKind kind)>;

// How the scan runs. Files themselves are reached through the platform of the call.
struct ContentScanOptions {
  DocumentTextReader document;     // empty: document_text, ended by the scan's cancel
  std::string pdf_helper;          // the PDF parser program; empty: pdf_text_helper_path()
  unsigned workers = 0;            // 0: content_worker_count(logical_processor_count())
  // Workers in the background processing mode (tests that start real parser
  // processes on a busy machine turn it off, or the parsers starve).
  bool background = true;
};

// The extracted text of a document (office text or PDF text) read through
// `platform`, or nothing. A raised `cancel` ends a running PDF parser at once;
// `pdf_helper` names the parser program (empty: the one beside the executable).
std::optional<std::string> document_text(const Platform& platform, const std::string& path, ExtractKind kind,
                                         const std::atomic<bool>* cancel = nullptr,
                                         const std::string& pdf_helper = {});

// min(logical processors, MAX_WORKERS); 4 when the count reads as 0.
unsigned content_worker_count(unsigned logical_processors);

// Called by the ticker with done (scanned + skipped + skipped_cloud), total
// (candidates) and hits found so far.
using ContentProgress = std::function<void(uint64_t done, uint64_t total, uint64_t hits)>;

// Scans every candidate for `text` (already trimmed, at least 2 bytes): without
// `case_sensitive` the text is lower-cased by the full Unicode rules, raw bytes
// are folded in A-Z only and extracted text is lower-cased like the text.
// Progress goes on until the last worker has finished its file, not only until
// the last candidate is handed out. A raised `cancel` ends the running PDF
// parsers, and the workers stop after their current file. Returns when every
// thread it started has ended. Attributes are read and raw files opened through
// `platform`, whose background mode the workers take. Fails only when a thread
// cannot be started or a worker fails outside the per-file routes.
Result<ContentScanOutcome> content_search_pool(const std::vector<ContentCandidate>& candidates,
                                               std::string_view text, bool case_sensitive,
                                               const std::atomic<bool>& cancel, const ContentProgress& progress,
                                               const Platform& platform, const ContentScanOptions& options = {});

}  // namespace vorlisk
