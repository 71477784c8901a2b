/*
 * Reads one file whole into memory, within the caller's size limit, and gives nothing when a step
 * fails.
 */
#include "extract/pdf_document.h"

#include "platform/file_access.h"
#include "platform/file_reader.h"

namespace vorlisk {

std::optional<std::string> read_pdf_document(const FileAccess& files, const std::string& path, uint64_t max_bytes) {
  IoError io;
  auto file = files.open_file(path, io);
  if (!file) return std::nullopt;
  auto size = file->size_bytes(io);
  if (!size || *size > max_bytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(*size), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    long n = file->read(bytes.data() + filled, bytes.size() - filled, io);
    if (n < 0) return std::nullopt;
    // The file ended before the size taken above; the bytes read so far are kept and the zero
    // filling is cut off.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace vorlisk
