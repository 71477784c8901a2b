// XDG autostart entries.
#include "platform/login_start.h"
#include "platform/replace_guard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

std::optional<std::string> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  return std::nullopt;
}

// Desktop-entry Exec quoting: every argument in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash; '%' doubled (field codes).
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The general escapes of a desktop-entry value, applied over the Exec quoting:
// a backslash doubled, and line ends and tabs written as \n, \r and \t, so
// that no byte of a path can end the line and start a key of its own.
std::string value_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// A desktop entry is UTF-8 text; other control characters have no escape.
Status check_entry_argument(const std::string& arg) {
  bool control = false;
  for (unsigned char c : arg)
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) control = true;
  if (control || !is_valid_utf8(arg))
    return make_error("the program's path cannot be written into an autostart entry (it holds control characters "
                      "or is no UTF-8) — move the program to a plainer path");
  return {};
}

}  // namespace

std::optional<std::string> login_start_entry_path(const LoginStart& entry) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base + "/autostart/" + entry.name + ".desktop";
}

Result<std::string> login_start_entry_text(const LoginStart& entry) {
  if (Status ok = check_entry_argument(entry.executable); !ok) return std::move(ok).take_error();
  std::string exec = exec_quote(entry.executable);
  for (const auto& a : entry.args) {
    if (Status ok = check_entry_argument(a); !ok) return std::move(ok).take_error();
    exec += ' ';
    exec += exec_quote(a);
  }
  // Appended piece by piece: GCC 12 warns falsely about a literal + a temporary.
  std::string text = "[Desktop Entry]\nType=Application\nName=Vorlisk\nComment=Vorlisk quick search in the tray\nExec=";
  text += value_escape(exec);
  text += "\nIcon=vorlisk\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Status set_login_start(const LoginStart& entry, bool enabled) {
  auto path = login_start_entry_path(entry);
  if (!path) return make_error("no configuration folder (HOME is not set)");
  std::error_code ec;
  if (Status fits = check_replaceable(*path); !fits) return fits;
  if (!enabled) {
    std::filesystem::remove(*path, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return {};
  }
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) return make_error(os_error_text(ec.value()));
  auto text = login_start_entry_text(entry);
  if (!text) return std::move(text).take_error();
  std::string tmp = *path + ".tmp";
  if (Status fits = check_replaceable(tmp); !fits) return fits;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) return make_error("could not write " + tmp);
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return {};
}

Result<bool> login_start_enabled(const LoginStart& entry) {
  auto path = login_start_entry_path(entry);
  if (!path) return make_error("no configuration folder (HOME is not set)");
  std::ifstream in(*path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool login_start_is(const LoginStart& entry) {
  auto path = login_start_entry_path(entry);
  auto text = login_start_entry_text(entry);
  if (!path || !text) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream held;
  held << in.rdbuf();
  return held.str() == *text;
}

}  // namespace vorlisk
