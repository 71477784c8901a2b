// Building and placing the page's start-up script.
#include "config/page_api.h"

#include "text/text.h"

namespace vorlisk {
namespace {

// A JSON string literal safe inside an inline <script>: "</" cannot close the
// element because '<' is written as an escape.
std::string script_string(std::string_view text) {
  std::string out = "\"";
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative, pass the
  // test for control characters below and get escaped; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char HEX[] = "0123456789abcdef";
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Position just after the opening tag `<name ...>` (ASCII case ignored), or npos.
size_t after_open_tag(std::string_view doc, std::string_view name) {
  // Lower-casing ASCII letters keeps the length, so a position found in `lower` is also valid in
  // `doc`.
  std::string lower = ascii_lower(doc);
  std::string needle = "<";
  needle += name;
  for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    char next = at + needle.size() < lower.size() ? lower[at + needle.size()] : '\0';
    // The name has to end here, otherwise a search for "head" would stop at "<header>", where the
    // next character is 'e'.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    size_t close = lower.find('>', at);
    return close == std::string::npos ? std::string::npos : close + 1;
  }
  return std::string::npos;
}

}  // namespace

// The carrier object is assigned ahead of the page API, so the API code finds it set from its
// first statement. An empty token leaves the field out altogether.
std::string page_start_script(std::string_view kind, std::string_view window_label, std::string_view token) {
  std::string out = "window.__vorliskCarrier = {kind: " + script_string(kind) + ", label: " +
                    script_string(window_label);
  if (!token.empty()) out += ", token: " + script_string(token);
  out += "};\n";
  out += PAGE_API_SCRIPT;
  return out;
}

std::string inject_start_script(std::string_view document, std::string_view script) {
  std::string tag = "<script>";
  tag += script;
  tag += "</script>";
  size_t at = after_open_tag(document, "head");
  if (at == std::string::npos) at = after_open_tag(document, "html");
  // The needle becomes "<!doctype", so the same search serves here. For "<!doctype html><p>" it
  // gives 15, and the script lands between the doctype and the paragraph, keeping the doctype
  // first.
  if (at == std::string::npos) at = after_open_tag(document, "!doctype");
  if (at == std::string::npos) at = 0;
  std::string out(document.substr(0, at));
  out += tag;
  out += document.substr(at);
  return out;
}

}  // namespace vorlisk
