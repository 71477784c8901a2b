// System error codes as the program reports them. Its texts name the numbering
// of its home platform ("Win32 error {}"), so the platform layer translates its
// own failures into these codes and every message reads the same everywhere.
#pragma once

#include <cstdint>

namespace vorlisk {

inline constexpr uint32_t SYS_ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t SYS_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t SYS_ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t SYS_ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t SYS_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t SYS_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t SYS_ERROR_NOT_READY = 21;
inline constexpr uint32_t SYS_ERROR_SEEK = 25;
inline constexpr uint32_t SYS_ERROR_READ_FAULT = 30;
inline constexpr uint32_t SYS_ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t SYS_ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t SYS_ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t SYS_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t SYS_ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t SYS_ERROR_JOURNAL_NOT_ACTIVE = 1179;

// The code for a POSIX errno value (SYS_ERROR_GEN_FAILURE for one without a
// closer match).
uint32_t sys_error_from_errno(int err);

}  // namespace vorlisk
