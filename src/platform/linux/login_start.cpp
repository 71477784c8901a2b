// XDG autostart entries.
#include "platform/login_start.h"
#include "platform/replace_guard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"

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
  // The entry's own escape rules double every backslash once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::optional<std::string> login_start_entry_path(const LoginStart& entry) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base + "/autostart/" + entry.name + ".desktop";
}

std::string login_start_entry_text(const LoginStart& entry) {
  std::string exec = exec_quote(entry.executable);
  for (const auto& a : entry.args) {
    exec += ' ';
    exec += exec_quote(a);
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=Vorlisk\nComment=Vorlisk quick search in the tray\nExec=";
  text += exec;
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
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
  std::string tmp = *path + ".tmp";
  if (Status fits = check_replaceable(tmp); !fits) return fits;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << login_start_entry_text(entry);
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

}  // namespace vorlisk
