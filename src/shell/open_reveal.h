// Opening a path and showing it selected in its folder, with the desktop's own
// parts: `xdg-open` opens, the file manager's ShowItems call over the session
// bus reveals (else the parent folder is opened). Programs are started by an
// argument list and never waited for. Neither call checks that the path exists.
//
// The command lines that the same calls give to Explorer on Windows are kept as
// pure functions, so their quoting stays exact wherever the program is built.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/file_manager.h"
#include "platform/process_start.h"

namespace vorlisk {

inline constexpr const char* OPENER_PROGRAM = "xdg-open";

// Paths come in their text form (text/text.h); the opener and the file manager
// get the bytes they stand for. A path of a mapped drive that is mounted here
// reaches them as the path below its mount point (platform/drive_paths.h).

// `open_path`: starts the opener with the path as its one argument. A path
// that is not absolute (common/path_check.h) is refused before anything starts.
// Error "could not open: {why}".
Status open_path(const std::string& path, ProcessStarter& starter);

// `reveal_path`: a path that is not absolute, and a Windows path holding a
// double quote, are refused before anything starts (Explorer's "/select," argument cannot carry it). An absolute path is
// shown selected by the file manager; when that fails, or the path is not an
// absolute POSIX path, the opener is started on its parent folder.
// Error "could not open the file manager: {why}" for a POSIX path, else "could
// not open Explorer: {why}".
Status reveal_path(const std::string& path, ProcessStarter& starter, FileManagerBus& file_manager);

// The folder that holds `path` ("/a/b" -> "/a", "/a" -> "/", "C:\x" -> "C:\");
// a path without a separator is its own parent. Separators follow the path's style.
std::string parent_folder(std::string_view path);

// "file://" and the path's bytes, every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(std::string_view absolute_path);

// One argument by the Windows command-line rules: put in double quotes when it is
// empty or holds a blank or a tab; a double quote written as \"; backslashes
// doubled when a double quote (inner or closing) follows them; otherwise unchanged.
std::string windows_quote_argument(std::string_view arg);
// "{explorer}" then a blank and the quoted path: Explorer's command line for open.
std::string windows_open_command_line(std::string_view explorer, std::string_view path);
// "{explorer}" /select,"{path}": the path unchanged between the quotes, for reveal.
std::string windows_reveal_command_line(std::string_view explorer, std::string_view path);

}  // namespace vorlisk
