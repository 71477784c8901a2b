// The settings store, the strict reader of settings.json and its atomic writer.
#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "json/json_writer.h"
#include "platform/durable_file.h"
#include "platform/file_writer.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// One element that is no string fails the whole list, and `out` may then hold the elements before
// it; parse_settings throws its half-filled Settings away in that case. An empty array is
// accepted.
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

SettingsStore::SettingsStore(std::function<std::optional<std::string>()> data_dir) : data_dir_(std::move(data_dir)) {}

// An empty data_dir_ function counts as having no folder.
std::optional<std::string> SettingsStore::path() const {
  auto dir = data_dir_ ? data_dir_() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir + "/settings.json";
}

// Checks twice: once without a lock for the usual case, and again under load_mutex_, so that
// threads arriving together load the file once.
void SettingsStore::ensure_loaded() {
  // Pairs with the release store below: a thread that sees true here also sees the loaded value_.
  if (!loaded_.load(std::memory_order_acquire)) {
    std::lock_guard guard(load_mutex_);
    if (!loaded_.load(std::memory_order_relaxed)) {
      // The file is read before lock_ is taken, so the write lock covers no more than the move.
      Settings fresh = load();
      std::unique_lock write(lock_);
      value_ = std::move(fresh);
      loaded_.store(true, std::memory_order_release);
    }
  }
}

std::optional<Settings> parse_settings(std::string_view text) {
  // The JSON reader would skip a byte-order mark silently; the file must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  bool duplicate = false;
  bool seen[3] = {false, false, false};
  static constexpr std::string_view KEYS[3] = {"excludes", "keeper_priority", "keeper_tiebreak"};
  // The parsed object keeps one value for a repeated key, so repeats can be seen only while
  // parsing. Depth 1 means the keys of the outermost object: {"excludes":[],"excludes":[]} is
  // refused, while an "excludes" inside some other key's object is not counted.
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
  nlohmann::json doc = parse_json_text(text, on_event);
  if (doc.is_discarded() || !doc.is_object() || duplicate) return std::nullopt;
  Settings out;
  auto excludes = doc.find("excludes");
  // "excludes" must be there; the two keeper keys may be missing, but one of the wrong type
  // refuses the whole text.
  if (excludes == doc.end() || !read_string_list(*excludes, out.excludes)) return std::nullopt;
  if (auto it = doc.find("keeper_priority"); it != doc.end() && !read_string_list(*it, out.keeper_priority))
    return std::nullopt;
  if (auto it = doc.find("keeper_tiebreak"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    out.keeper_tiebreak = it->get<std::string>();
  }
  return out;
}

// Writes the three known keys alone. Others that parse_settings let pass are not kept in Settings,
// so the next save drops them.
std::string render_settings(const Settings& settings) {
  std::string out;
  PrettyJsonWriter doc(out);
  write_pretty_string_list_field(doc, "excludes", settings.excludes);
  write_pretty_string_list_field(doc, "keeper_priority", settings.keeper_priority);
  write_pretty_string_field(doc, "keeper_tiebreak", settings.keeper_tiebreak);
  end_pretty_object(doc);
  return out;
}

Settings SettingsStore::load() const {
  auto file = path();
  if (!file) return {};
  // A save that a crash cut short left its temporary file; no save runs yet.
  (void)remove_file(*file + ".tmp");
  // A missing, unreadable or too large file ends in the default settings, as does one that
  // parse_settings refuses.
  auto text = read_whole_file(*file, MAX_SETTINGS_FILE_BYTES);
  if (!text) return {};
  auto parsed = parse_settings(*text);
  return parsed ? std::move(*parsed) : Settings{};
}

Status SettingsStore::save() {
  // read() loads the file first if nothing has yet, so a save cannot replace it with settings that
  // were never read. It has released the lock when it returns, and the writing below works on the
  // copy.
  Settings copy = read();
  auto dir = data_dir_ ? data_dir_() : std::nullopt;
  if (!dir) return {};
  (void)create_folders(*dir);  // a failure shows in the write
  std::string file = *dir + "/settings.json";
  Status written = write_file_replacing(file + ".tmp", file, render_settings(copy));
  if (!written) {
    return make_error("settings not saved: " + written.error() + " — the change lasts until Vorlisk quits");
  }
  return {};
}

std::vector<std::string> SettingsStore::read_excludes() {
  // Must come before the shared lock: a first load takes lock_ for writing, and a thread that
  // already held it would block itself.
  ensure_loaded();
  std::shared_lock read(lock_);
  return value_.excludes;
}

Settings SettingsStore::read() {
  ensure_loaded();
  std::shared_lock read(lock_);
  return value_;
}

void SettingsStore::replace_excludes(std::vector<std::string> excludes) {
  // Loads first, as a load after the change would overwrite it with the file's list.
  ensure_loaded();
  std::unique_lock write(lock_);
  value_.excludes = std::move(excludes);
}

// Both fields change under one lock, so a reader does not get the new priority with the old
// tiebreak.
void SettingsStore::replace_keeper_rules(std::vector<std::string> priority, std::string tiebreak) {
  ensure_loaded();
  std::unique_lock write(lock_);
  value_.keeper_priority = std::move(priority);
  value_.keeper_tiebreak = std::move(tiebreak);
}

}  // namespace vorlisk
