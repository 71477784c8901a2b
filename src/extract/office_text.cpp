// Office text: the parts of each kind in archive order, each read whole against
// the caps, checked as strict UTF-8 and walked in place. The walk looks only for
// "<", ">" and "&" (all ASCII, so byte searches over UTF-8 are safe) and copies
// everything between tags in as few appends as it can.
#include "extract/office_text.h"

#include <cstring>
#include <vector>

#include "extract/zip_package.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// Both prefixes stop before the number, so sheet1.xml and sheet12.xml match, while
// xl/worksheets/_rels/sheet1.xml.rels does not.
constexpr std::string_view SHEET_PREFIX = "xl/worksheets/sheet";
constexpr std::string_view SLIDE_PREFIX = "ppt/slides/slide";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The prefixes leave out the closing ">", so tags with attributes and self-closing ones match;
// longer names that begin alike, such as w:tabs, match as well.
bool adds_line_feed(std::string_view tag) {
  return starts_with(tag, "</w:p") || starts_with(tag, "</a:p") || starts_with(tag, "<w:br") ||
         starts_with(tag, "<a:br") || starts_with(tag, "<w:tab");
}

// The names of the openable entries that begin with `prefix`, in archive order.
std::vector<std::string> matching_entries(const ZipPackage& package, std::string_view prefix) {
  std::vector<std::string> names;
  const uint64_t end = package.entry_count();
  for (uint64_t index = 0; index < end; ++index) {
    auto name = package.openable_entry_name(index);
    if (name && starts_with(*name, prefix)) names.push_back(std::move(*name));
  }
  return names;
}

// Gathers the parts of one package into one text. The budget is shared by the parts, so each one
// read leaves less for those after it. Package and limits are held by reference and must outlive
// the builder.
class TextBuilder {
 public:
  TextBuilder(const ZipPackage& package, const OfficeTextLimits& limits)
      : package_(package), limits_(limits), budget_{limits.entry_bytes, limits.read_bytes} {}

  void append_entry(const std::string& name) {
    std::optional<std::string> content = package_.read_entry(name, budget_);
    // Checked before the walk, which cuts only at ASCII bytes: valid input therefore gives valid
    // output.
    if (!content || !is_valid_utf8(*content)) return;
    const size_t before = text_.size();
    append_markup_text(*content, text_);
    // A part is kept whole or dropped whole. With a cap of 64 MiB and 60 held, a part of 10 is
    // taken back to 60, and a later one of 3 still fits.
    if (text_.size() > limits_.text_bytes) text_.resize(before);
  }

  std::string& text() { return text_; }

 private:
  const ZipPackage& package_;
  const OfficeTextLimits& limits_;
  EntryReadBudget budget_;
  std::string text_;
};

}  // namespace

// Each entity is decoded once, since `at` moves past it: "&amp;lt;" gives "&lt;", not "<".
void append_xml_text(std::string_view run, std::string& out) {
  size_t at = 0;
  for (;;) {
    size_t amp = run.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(run.data() + at, run.size() - at);
      return;
    }
    out.append(run.data() + at, amp - at);
    std::string_view rest = run.substr(amp);
    if (starts_with(rest, "&amp;")) {
      out.push_back('&');
      at = amp + 5;
    } else if (starts_with(rest, "&lt;")) {
      out.push_back('<');
      at = amp + 4;
    } else if (starts_with(rest, "&gt;")) {
      out.push_back('>');
      at = amp + 4;
    } else if (starts_with(rest, "&quot;")) {
      out.push_back('"');
      at = amp + 6;
    } else if (starts_with(rest, "&apos;")) {
      out.push_back('\'');
      at = amp + 6;
    } else {
      // Only the "&" is consumed, so the rest of an unknown entity such as "&#65;" is copied as
      // plain text in the next round.
      out.push_back('&');
      at = amp + 1;
    }
  }
}

// Traced on "ab</w:p>cd": `open` is 2 and `end` 8, which gives "ab", a line feed, then "cd" from
// the branch without a further tag.
void append_markup_text(std::string_view markup, std::string& out) {
  size_t at = 0;
  while (at < markup.size()) {
    size_t open = markup.find('<', at);
    if (open == std::string_view::npos) {
      append_xml_text(markup.substr(at), out);
      return;
    }
    if (open > at) append_xml_text(markup.substr(at, open - at), out);
    size_t close = markup.find('>', open + 1);
    // `end` lies past `open` in both cases, so each round advances and the loop ends.
    size_t end = close == std::string_view::npos ? markup.size() : close + 1;
    if (adds_line_feed(markup.substr(open, end - open))) out.push_back('\n');
    at = end;
  }
}

std::optional<std::string> office_package_text(const ZipPackage& package, std::string_view kind,
                                               const OfficeTextLimits& limits) {
  TextBuilder builder(package, limits);
  if (kind == "docx") {
    builder.append_entry("word/document.xml");
  } else if (kind == "xlsx") {
    builder.append_entry("xl/sharedStrings.xml");
    for (const auto& name : matching_entries(package, SHEET_PREFIX)) builder.append_entry(name);
  } else if (kind == "pptx") {
    for (const auto& name : matching_entries(package, SLIDE_PREFIX)) builder.append_entry(name);
  } else {
    return std::nullopt;
  }
  // Refused or missing parts show only here, as an empty text.
  if (builder.text().empty()) return std::nullopt;
  // text() returns a reference, so without the move the whole text would be copied.
  return std::move(builder.text());
}

std::optional<std::string> extract_office_text(const FileAccess& files, const std::string& path,
                                               std::string_view kind, const OfficeTextLimits& limits) {
  // Tested here as well as in office_package_text, so that another kind costs no opening of the
  // file.
  if (kind != "docx" && kind != "xlsx" && kind != "pptx") return std::nullopt;
  try {
    auto package = ZipPackage::open_file(files, path);
    if (!package) return std::nullopt;
    return office_package_text(*package, kind, limits);
  } catch (...) {
    // Running out of memory on a huge package is one more way of adding no text.
    return std::nullopt;
  }
}

}  // namespace vorlisk
