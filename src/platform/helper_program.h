// Where a helper program of this one is: beside the running executable once
// installed, else where the build put it.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorlisk {

// The file `name` in the running executable's folder when a regular file is
// there, else `built_at`.
std::string helper_program_path(const Platform& platform, std::string_view name, const std::string& built_at);

}  // namespace vorlisk
