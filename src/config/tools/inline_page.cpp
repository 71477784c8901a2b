// Build tool: assembles one page from its parts, so the page is kept as small
// files but served as one document.
//
//   vorlisk_inline_page <page.html> <output.html>
//
// A line of the page that reads exactly "<!-- include NAME -->" is replaced by
// the whole text of the file NAME in the page's own folder (a missing final line
// break is supplied); every other line is copied as it stands. Parts are not
// scanned for further includes. NAME is a plain file name (letters, digits,
// '_', '-', '.', not starting with '.'), never a path. A part that cannot be read,
// a bad name or a line that starts like an include but is not one fails the
// build with the page's file name and line number; the output is then left as
// it was.
#include <iostream>
#include <string>
#include <string_view>

#include "tool_files.h"

namespace {

constexpr std::string_view OPEN = "<!-- include ";
constexpr std::string_view CLOSE = " -->";

bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorlisk_inline_page <page.html> <output.html>\n";
    return 2;
  }
  const std::string page_path = argv[1], output = argv[2], folder = folder_of(page_path);
  std::string page;
  if (!vorlisk::tools::read_file(page_path, page)) {
    std::cerr << "vorlisk_inline_page: missing file " << page_path << "\n";
    return 1;
  }
  std::string out;
  size_t line_no = 0;
  for (size_t pos = 0; pos < page.size();) {
    size_t end = page.find('\n', pos);
    size_t next = end == std::string::npos ? page.size() : end + 1;
    std::string_view line = std::string_view(page).substr(pos, (end == std::string::npos ? page.size() : end) - pos);
    ++line_no;
    pos = next;
    if (!line.starts_with(OPEN)) {
      out.append(line);
      if (end != std::string::npos) out += '\n';
      continue;
    }
    auto where = [&] { return "vorlisk_inline_page: " + page_path + ":" + std::to_string(line_no) + ": "; };
    if (!line.ends_with(CLOSE) || line.size() < OPEN.size() + CLOSE.size()) {
      std::cerr << where() << "malformed include line: " << line << "\n";
      return 1;
    }
    std::string_view name = line.substr(OPEN.size(), line.size() - OPEN.size() - CLOSE.size());
    if (!plain_name(name)) {
      std::cerr << where() << "include names no plain file: " << name << "\n";
      return 1;
    }
    std::string part_path = folder + "/" + std::string(name), part;
    if (!vorlisk::tools::read_file(part_path, part)) {
      std::cerr << where() << "missing file " << part_path << "\n";
      return 1;
    }
    out += part;
    if (!part.empty() && part.back() != '\n') out += '\n';
  }
  std::string error;
  if (!vorlisk::tools::write_file_replacing(output, out, error)) {
    std::cerr << "vorlisk_inline_page: " << error << "\n";
    return 1;
  }
  return 0;
}
