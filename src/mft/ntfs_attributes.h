// The codes of NTFS FILE records that both the $MFT reader and the file reader
// of a drive that is not mounted know: the attribute types and the record's
// flags (the 16-bit word at offset 22 of the record header).
#pragma once

#include <cstdint>

namespace vorlisk {

inline constexpr uint32_t ATTR_STANDARD_INFORMATION = 0x10;
inline constexpr uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr uint32_t ATTR_FILE_NAME = 0x30;
inline constexpr uint32_t ATTR_DATA = 0x80;
inline constexpr uint32_t ATTR_INDEX_ROOT = 0x90;
inline constexpr uint32_t ATTR_INDEX_ALLOCATION = 0xA0;
inline constexpr uint32_t ATTR_END = 0xFFFFFFFF;  // the type that ends a record's attributes

inline constexpr uint16_t RECORD_IN_USE = 0x0001;
inline constexpr uint16_t RECORD_IS_DIRECTORY = 0x0002;

}  // namespace vorlisk
