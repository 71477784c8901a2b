// The user's lasting choices (`Settings`: the exclude list and the duplicate
// keeper rules), held in memory behind one reader-writer lock per store (the
// application has one) and copied to `settings.json` in the configuration
// folder on every change.
//
// The file is read once, on the first use of the settings, and never written by a
// read: a file that is not exactly the accepted form (valid UTF-8 without a
// byte-order mark, one JSON object with an "excludes" array of strings, optional
// "keeper_priority" array of strings and "keeper_tiebreak" string, none of the
// three given twice, nothing but white space after the object) counts as absent
// as a whole and the program runs with empty settings. The in-memory value is the
// authoritative one; the next change replaces the file.
//
// Writing goes to "settings.json.tmp" first and is then renamed over the file, so
// a crash or a full disk never leaves a half-written settings file. A failed
// write removes its temporary file (on a full disk it would keep the disk full
// for the next save), and one left by a crash is removed when the file is first
// read. A failed write is reported to the command that changed the settings;
// the in-memory settings keep the change all the same.
//
// Lock rules: the write lock is never held while another lock is taken or while
// the file is written; the read lock may be taken under the volumes lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vorlisk {

inline constexpr uint64_t MAX_SETTINGS_FILE_BYTES = uint64_t{16} << 20;

struct Settings {
  std::vector<std::string> excludes;         // trimmed, no trailing separator; Windows paths in lower case
  std::vector<std::string> keeper_priority;  // as the page sent them
  std::string keeper_tiebreak;               // as the page sent it

  bool operator==(const Settings&) const = default;
};

// The settings of a file text, or none when the text breaks the accepted form.
std::optional<Settings> parse_settings(std::string_view text);
// The file text of the settings: the two-blank pretty form, no line break at the end.
std::string render_settings(const Settings& settings);

// The settings of one application, kept against the settings file of its data
// folder. The application owns one store (AppOptions), so every command and
// thread of the process shares one lock and one in-memory value.
class SettingsStore {
 public:
  // `data_dir` answers the application-data folder, asked at each load and save
  // (none: the settings live in memory only).
  explicit SettingsStore(std::function<std::optional<std::string>()> data_dir);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // <app data>/settings.json, or none when there is no application-data folder.
  std::optional<std::string> path() const;

  // Reads and parses the file; the default settings on any failure.
  Settings load() const;
  // Copies the settings under the read lock and writes the file (folder created
  // when missing). Error: "settings not saved: {the system's text} — the change
  // lasts until Vorlisk quits"; without a data folder there is nothing to write.
  Status save();

  // Copies taken under the read lock (the file is loaded on the first use).
  std::vector<std::string> read_excludes();
  Settings read();

  // Replace fields under the write lock; neither saves (the caller does).
  void replace_excludes(std::vector<std::string> excludes);
  void replace_keeper_rules(std::vector<std::string> priority, std::string tiebreak);

 private:
  // Loads the file on the first use (other first users wait on load_mutex_).
  void ensure_loaded();

  std::function<std::optional<std::string>()> data_dir_;
  std::shared_mutex lock_;
  Settings value_;
  std::atomic<bool> loaded_{false};
  std::mutex load_mutex_;
};

}  // namespace vorlisk
