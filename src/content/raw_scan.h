// The raw scan of a file's bytes for content search: the file is read in
// READ_CHUNK_BYTES requests, and each window (the bytes kept from the previous
// one plus the new chunk) matches when, with the ASCII letters folded unless the
// search is case-sensitive, it holds the needle as 8-bit text, or either of its
// two UTF-16LE views does. A view takes, for every second byte from alignment 0
// or 1, that byte when the byte after it is 0 and a 0 byte otherwise; so UTF-16LE
// text of ASCII (and Latin-1) characters is found at either byte alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/aligned_buffer.h"
#include "platform/file_access.h"

namespace vorlisk {

// A needle prepared once for all files of a search and shared by the workers.
class RawNeedle {
 public:
  // `needle`: the bytes to find (already lower-cased for a case-insensitive
  // search); `fold_ascii`: fold the window's A-Z onto a-z before comparing.
  RawNeedle(std::string needle, bool fold_ascii);

  const std::string& bytes() const { return needle_; }
  bool folds() const { return fold_; }

  // Whether one window matches by the 8-bit or either UTF-16LE test.
  bool window_matches(std::string_view window) const;

  // The bytes a window keeps for the next one: 2 * needle length + 2.
  size_t carry_bytes() const { return 2 * needle_.size() + 2; }

 private:
  std::string needle_;
  bool fold_;
  // Without a 0 byte in the needle, a view holds the needle exactly where the
  // window holds the needle's bytes each followed by a 0 byte: one search of the
  // window answers both alignments without building a view.
  bool direct_;
};

// The window test done literally: the window copied and folded, then each view
// built and searched. Used for needles that hold a 0 byte; also the reference
// that tests compare the fast test with.
bool raw_window_matches_reference(std::string_view window, std::string_view needle, bool fold_ascii);

// Scans files for one needle with one read buffer (the largest carry plus one
// chunk), made once and reused for every file a worker scans.
class RawFileScanner {
 public:
  // Files are opened through `files`.
  RawFileScanner(const RawNeedle& needle, const FileAccess& files);

  // Opens and scans the file at `path`; false when it cannot be opened (or is
  // not a regular file), a read fails before a match, or no window matches.
  bool matches(const std::string& path);

 private:
  const RawNeedle& needle_;
  const FileAccess& files_;
  // Whole pages for the bytes a window keeps, then the read: every read goes to
  // a page boundary, with the kept bytes just before it.
  size_t carry_room_;
  AlignedBuffer buffer_;
};

// The same with a scanner of its own.
bool raw_file_matches(const FileAccess& files, const std::string& path, const RawNeedle& needle);

}  // namespace vorlisk
