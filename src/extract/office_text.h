// The text of Word, Excel and PowerPoint packages (Office Open XML: ZIP archives
// of XML parts), for content search. Only the parts that hold the body text of
// each kind are read, in a fixed order, and their markup is dropped by a plain
// textual walk: no XML parser, no error ever reported. What cannot be read adds
// no text; a package that yields no text at all answers nothing, and the caller
// then searches the file's raw bytes instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_access.h"

namespace vorlisk {

class ZipPackage;

// What one package may cost. A crafted archive can inflate a few kilobytes into
// gigabytes; these caps keep memory and time bounded whatever it declares.
struct OfficeTextLimits {
  uint64_t entry_bytes = 128ull << 20;  // uncompressed bytes of one part; a larger part adds nothing
  uint64_t read_bytes = 512ull << 20;   // uncompressed bytes of all parts read from one package
  uint64_t text_bytes = 64ull << 20;    // the answer; a part that would take it past adds nothing
};

// The package's text for `kind` ("docx", "xlsx" or "pptx"): valid UTF-8 of at
// least one byte, or nothing. The file is opened through `files`. Safe on
// many threads at once, each on its own file.
std::optional<std::string> extract_office_text(const FileAccess& files, const std::string& path,
                                               std::string_view kind, const OfficeTextLimits& limits = {});
// The same for a package already open.
std::optional<std::string> office_package_text(const ZipPackage& package, std::string_view kind,
                                               const OfficeTextLimits& limits = {});

// Appends the text of one part's markup to `out`: the runs between tags with
// their entities decoded, and one line feed for every tag that begins with
// "</w:p", "</a:p", "<w:br", "<a:br" or "<w:tab". A "<" without a ">" after it
// opens a tag that runs to the end of the part.
void append_markup_text(std::string_view markup, std::string& out);

// Appends one run of text that stood between tags, decoding &amp; &lt; &gt;
// &quot; and &apos; (exactly those spellings); every other "&" stays as written.
void append_xml_text(std::string_view run, std::string& out);

}  // namespace vorlisk
