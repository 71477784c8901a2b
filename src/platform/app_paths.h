// The program's folders, from the XDG base-directory variables (a variable that
// is unset or not absolute counts as unset, and its default below HOME is used;
// none when HOME gives no folder either):
//   app_config_dir    $XDG_CONFIG_HOME/vorlisk (~/.config/vorlisk): the settings
//                     and the first-run marker
//   app_cache_dir     $XDG_CACHE_HOME/vorlisk (~/.cache/vorlisk): the index caches
//   app_state_dir     $XDG_STATE_HOME/vorlisk (~/.local/state/vorlisk): the log
//   webview_data_dir  $XDG_DATA_HOME/vorlisk/webview (~/.local/share/vorlisk/webview):
//                     the web view's storage (the pages' local storage), kept by
//                     the desktop module, whose cache is in app_cache_dir/webview
//   old_app_data_dir  $XDG_DATA_HOME/Belvane/Vorlisk (~/.local/share/Belvane/Vorlisk):
//                     where earlier versions kept all of these
// None of them is created here. The program asks the Platform's members of the
// same names, whose real answers these are.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlisk {

std::optional<std::string> app_config_dir();
std::optional<std::string> app_cache_dir();
std::optional<std::string> app_state_dir();
std::optional<std::string> webview_data_dir();
std::optional<std::string> old_app_data_dir();

// The files of earlier versions moved from the old folder to the new ones, once:
// settings.json and .autostart-init-v2 to the config folder, updater.log (and
// updater.log.1) to the state folder, the files of indexes/ to indexes/ of the
// cache folder, the folder webview/ (renamed whole) to `webview_dir`. Only
// regular files move (and that one folder), and none over a file already at its new
// place (the new one is kept, the old one stays); the emptied old folders are
// removed. A move between file systems is a copy and then a removal. Answers a
// line for each file moved or left (for the application log).
std::vector<std::string> move_old_app_data(const std::optional<std::string>& old_dir,
                                           const std::optional<std::string>& config_dir,
                                           const std::optional<std::string>& cache_dir,
                                           const std::optional<std::string>& state_dir,
                                           const std::optional<std::string>& webview_dir);

}  // namespace vorlisk
