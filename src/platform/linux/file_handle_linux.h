// The handles of the change feed's folder and file ids (name_to_handle_at),
// spelt as bytes (handle type, then the handle's own bytes), and the open of
// the file one stands for (open_by_handle_at).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlisk::linux_layer {

// The handle of `name` in the folder open as `at` ("" with AT_EMPTY_PATH in
// `flags`: `at` itself); a link at its end is not followed unless `flags`
// says so. None when it cannot be read.
std::optional<std::string> handle_at(int at, const std::string& name, int flags);

// The file of `handle` on the file system of the descriptor `on` (one open for
// reading, not O_PATH), opened with `flags`; -1 when it is gone or refused.
int open_handle_on(int on, std::string_view handle, int flags);

// The path the kernel has for the folder of `handle` on the file system of
// `on`; none when it is gone.
std::optional<std::string> folder_path_of_handle(int on, std::string_view handle);

}  // namespace vorlisk::linux_layer
