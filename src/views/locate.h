// Typed paths in the indexes: `locate_path` turns a path the user typed into
// (location, entry), and `find_empty_dirs` lists the top-most folders below a
// folder that hold no file anywhere below them. Both read the index alone.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "views/space_view.h"

namespace vorlisk {

inline constexpr std::string_view ENTER_FOLDER_PATH_TEXT = "enter a folder path";
inline constexpr std::string_view PATH_NOT_IN_LOCATION_TEXT = "that path isn't inside any scanned location";
inline constexpr std::string_view LOCATE_NOT_FOUND_TEXT =
    "folder not found in the index — it may have been deleted or moved";
inline constexpr std::string_view FOLDER_NOT_IN_LOCATION_TEXT = "that folder isn't in any scanned location";
inline constexpr std::string_view FOLDER_NOT_FOUND_TEXT = "folder not found in the index";

// `path` without its trailing "\" and "/" (only "/" counts for a path that
// begins with "/"); a path of separators only that begins with "/" stays "/",
// the root of this machine.
std::string_view trim_trailing_separators(std::string_view path);

// Whether `path` lies strictly inside the location's root (index/roots.h), where
// the root "/" of this machine's whole tree holds every other absolute path.
bool path_inside_location(std::string_view path, std::string_view root);
// The same, or `path` is the root itself (roots compared folding ASCII letters only).
bool path_in_location(std::string_view path, std::string_view root);

struct LocatedPath {
  uint32_t vol = 0;
  std::optional<Frn> frn;  // none: the location's root itself
};

// Trims what typing adds (trim_typed_path: a POSIX path keeps blanks and "\"
// at its end); picks the location with the
// longest root that holds the path. Errors: "enter a folder path", "that path
// isn't inside any scanned location", "folder not found in the index — it may
// have been deleted or moved".
Result<LocatedPath> locate_path(Guarded<VolumeMap>& volumes, std::string_view path);
// "[vol,frn]" or "[vol,null]".
std::string write_located_path_json(const LocatedPath& located);

// The full paths of the top-most empty folders below the folder `path` names,
// sorted by their bytes. A folder the scan could not list is never empty, nor
// is any folder above it. Folders are walked downwards through the cached child
// table; a folder is entered once, so parent cycles end the walk. The index may
// be behind the disk: each folder of this machine found so is listed again
// through `platform` (with everything below it) and offered only while it holds
// nothing but folders (no file, no link, nothing it cannot list). Errors: "that
// folder isn't in any scanned location", "folder not found in the index".
Result<std::vector<std::string>> find_empty_dirs(Guarded<VolumeMap>& volumes,
                                                 Guarded<std::optional<ParentIndex>>& parents,
                                                 std::string_view path, const Platform& platform);

}  // namespace vorlisk
