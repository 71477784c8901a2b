// The settings cell, the strict reader of settings.json and its atomic writer.
#include "settings/settings_store.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json.hpp>

#include "index/excludes.h"
#include "json/json_writer.h"
#include "platform/app_paths.h"
#include "platform/durable_file.h"
#include "platform/file_writer.h"
#include "text/text.h"

namespace vorlisk {
namespace {

struct SettingsCell {
  std::shared_mutex lock;
  Settings value;
  std::atomic<bool> loaded{false};
  std::mutex load_mutex;  // the first user loads; the others wait here
};

SettingsCell& cell() {
  static SettingsCell instance;
  return instance;
}

SettingsCell& loaded_cell() {
  SettingsCell& c = cell();
  if (!c.loaded.load(std::memory_order_acquire)) {
    std::lock_guard guard(c.load_mutex);
    if (!c.loaded.load(std::memory_order_relaxed)) {
      Settings fresh = load_settings();
      std::unique_lock write(c.lock);
      c.value = std::move(fresh);
      c.loaded.store(true, std::memory_order_release);
    }
  }
  return c;
}

bool read_string_list(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

}  // namespace

std::optional<std::string> settings_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/settings.json";
}

std::optional<Settings> parse_settings(std::string_view text) {
  // The JSON reader would skip a byte-order mark silently; the file must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  bool duplicate = false;
  bool seen[3] = {false, false, false};
  static constexpr std::string_view KEYS[3] = {"excludes", "keeper_priority", "keeper_tiebreak"};
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (int i = 0; i < 3; ++i)
        if (key == KEYS[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/false);
  if (doc.is_discarded() || !doc.is_object() || duplicate) return std::nullopt;
  Settings out;
  auto excludes = doc.find("excludes");
  if (excludes == doc.end() || !read_string_list(*excludes, out.excludes)) return std::nullopt;
  if (auto it = doc.find("keeper_priority"); it != doc.end() && !read_string_list(*it, out.keeper_priority))
    return std::nullopt;
  if (auto it = doc.find("keeper_tiebreak"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    out.keeper_tiebreak = it->get<std::string>();
  }
  return out;
}

std::string render_settings(const Settings& settings) {
  std::string out;
  PrettyJsonWriter doc(out);
  write_pretty_string_list_field(doc, "excludes", settings.excludes);
  write_pretty_string_list_field(doc, "keeper_priority", settings.keeper_priority);
  write_pretty_string_field(doc, "keeper_tiebreak", settings.keeper_tiebreak);
  end_pretty_object(doc);
  return out;
}

Settings load_settings() {
  auto path = settings_path();
  if (!path) return {};
  auto text = read_whole_file(*path);
  if (!text) return {};
  auto parsed = parse_settings(*text);
  return parsed ? std::move(*parsed) : Settings{};
}

void save_settings() {
  Settings copy = read_settings();
  auto dir = app_data_dir();
  if (!dir) return;
  // Failures leave the in-memory settings as the only copy, as intended.
  (void)create_folders(*dir);
  std::string path = *dir + "/settings.json";
  (void)write_file_replacing(path + ".tmp", path, render_settings(copy));
}

std::vector<std::string> read_settings_excludes() {
  SettingsCell& c = loaded_cell();
  std::shared_lock read(c.lock);
  return c.value.excludes;
}

Settings read_settings() {
  SettingsCell& c = loaded_cell();
  std::shared_lock read(c.lock);
  return c.value;
}

void replace_excludes(std::vector<std::string> excludes) {
  SettingsCell& c = loaded_cell();
  std::unique_lock write(c.lock);
  c.value.excludes = std::move(excludes);
}

void replace_keeper_rules(std::vector<std::string> priority, std::string tiebreak) {
  SettingsCell& c = loaded_cell();
  std::unique_lock write(c.lock);
  c.value.keeper_priority = std::move(priority);
  c.value.keeper_tiebreak = std::move(tiebreak);
}

void install_settings_exclude_reader() { set_exclude_reader([] { return read_settings_excludes(); }); }

void reset_settings_for_tests() {
  SettingsCell& c = cell();
  std::lock_guard guard(c.load_mutex);
  std::unique_lock write(c.lock);
  c.value = Settings{};
  c.loaded.store(false, std::memory_order_release);
}

}  // namespace vorlisk
