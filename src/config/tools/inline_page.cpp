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
//
// A line that reads exactly "<!-- modules NAME -->" is replaced by the ES
// module NAME and every module it imports, each once, in the order a browser
// evaluates them (a module after the modules it imports, in the order of its
// import statements), with the import statements left out: the page holds them
// as one module in one element, so it loads nothing more. An import statement
// starts a line with "import " and ends with the line that ends in "';" (or
// "\";"); it names a module beside the page as './NAME'. A missing module, a
// path, a statement that names no module and a cycle of imports fail the build
// like a bad include.
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Splits `text` into lines, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Gathers the modules of a page in evaluation order.
class ModuleBundler {
 public:
  explicit ModuleBundler(std::string folder) : folder_(std::move(folder)) {}

  // Appends NAME and what it imports to `out`; false with `error` set (the
  // place and the cause) when a module cannot be taken in. `from` is the place
  // of the import statement that names it ("file:line: "), empty for the first.
  bool add(const std::string& name, const std::string& from, std::string& out, std::string& error) {
    auto state = state_.find(name);
    if (state != state_.end()) {
      if (state->second == State::done) return true;
      error = from + "modules import each other in a cycle: " + chain_.substr(chain_.find(name)) + " -> " + name;
      return false;
    }
    if (!plain_name(name)) {
      error = from + "module names no plain file: " + name;
      return false;
    }
    std::string text;
    if (!vorlisk::tools::read_file(folder_ + "/" + name, text)) {
      error = from + "missing file " + folder_ + "/" + name;
      return false;
    }
    state_[name] = State::open;
    const std::string outer = chain_;
    chain_ += (chain_.empty() ? "" : " -> ") + name;
    std::string body;
    const std::vector<std::string_view> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("import ")) {
        body.append(lines[i]);
        body += '\n';
        continue;
      }
      const std::string at = name + ":" + std::to_string(i + 1) + ": ";
      size_t last = i;
      while (last < lines.size() && !lines[last].ends_with("';") && !lines[last].ends_with("\";")) ++last;
      if (last == lines.size()) {
        error = at + "import statement without an end";
        return false;
      }
      std::string_view end_line = lines[last];
      char quote = end_line[end_line.size() - 2];
      size_t open = end_line.rfind(quote, end_line.size() - 3);
      std::string_view spec =
          open == std::string_view::npos ? std::string_view() : end_line.substr(open + 1, end_line.size() - 3 - open);
      if (!spec.starts_with("./")) {
        error = at + "import names no module beside the page: " + std::string(spec);
        return false;
      }
      if (!add(std::string(spec.substr(2)), at, out, error)) return false;
      i = last;
    }
    chain_ = outer;
    state_[name] = State::done;
    if (!out.empty()) out += '\n';
    out += body;
    return true;
  }

 private:
  enum class State { open, done };
  std::string folder_;
  std::map<std::string, State> state_;
  std::string chain_;  // the modules being taken in, outermost first
};

constexpr std::string_view MODULES_OPEN = "<!-- modules ";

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
    const bool modules = line.starts_with(MODULES_OPEN);
    if (!line.starts_with(OPEN) && !modules) {
      out.append(line);
      if (end != std::string::npos) out += '\n';
      continue;
    }
    const std::string place = page_path + ":" + std::to_string(line_no) + ": ";
    auto where = [&] { return "vorlisk_inline_page: " + place; };
    const std::string_view open = modules ? MODULES_OPEN : OPEN;
    if (!line.ends_with(CLOSE) || line.size() < open.size() + CLOSE.size()) {
      std::cerr << where() << "malformed include line: " << line << "\n";
      return 1;
    }
    std::string_view name = line.substr(open.size(), line.size() - open.size() - CLOSE.size());
    if (modules) {
      std::string bundle, error;
      if (!ModuleBundler(folder).add(std::string(name), "", bundle, error)) {
        std::cerr << where() << error << "\n";
        return 1;
      }
      out += bundle;
      continue;
    }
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
