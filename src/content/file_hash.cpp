// Reads the file in 1 MiB requests straight into one buffer and feeds exactly the
// bytes read to the hash; nothing is kept between calls.
#include "content/file_hash.h"

#include <cerrno>
#include <memory>

#include "common/aligned_buffer.h"
#include "platform/file_access.h"
#include "platform/file_attributes.h"
#include "text/hash.h"

namespace vorlisk {

std::string friendly_io_error(const IoError& error) {
  switch (error.code) {
    case ENOENT:
    case ENOTDIR:
      return "file not found — it may have moved since the scan";
    case EACCES:
    case EPERM:
      return "permission denied — try again with administrator rights";
    case EIO:
      return "disk read error — this copy is damaged (drive may have bad sectors); keep a healthy copy instead";
    default:
      break;
  }
  if (error.text.find("being used by another process") != std::string::npos)
    return "locked by another program (backup/antivirus?) — try again later";
  return error.text;
}

std::string hash_text(uint64_t hash) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = DIGITS[hash & 0xf];
    hash >>= 4;
  }
  return out;
}

Result<std::string> hash_file(const FileAccess& files, const std::string& path,
                              const std::function<void(uint64_t)>& on_progress) {
  // A failed attribute read is not final: the open below reports the real error.
  if (auto attributes = files.read_file_attributes(path);
      attributes.ok() && (*attributes & ONLINE_ONLY_ATTRIBUTES) != 0)
    return make_error(ONLINE_ONLY_TEXT);
  IoError error;
  auto file = files.open_file(path, error);
  if (!file) return make_error(friendly_io_error(error));
  SipHasher13 hasher(0, 0);
  // Not zero-filled: only the bytes that a read delivered are ever fed.
  const AlignedBuffer buffer = make_aligned_buffer(READ_CHUNK_BYTES);
  uint64_t total = 0;
  uint64_t reported = 0;
  for (;;) {
    long n = file->read(buffer.get(), READ_CHUNK_BYTES, error);
    if (n < 0) return make_error(friendly_io_error(error));
    if (n == 0) break;
    hasher.write(buffer.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (on_progress && total - reported >= HASH_PROGRESS_BYTES) {
      on_progress(total);
      reported = total;
    }
  }
  return hash_text(hasher.finish());
}

}  // namespace vorlisk
