// Standard base64 (RFC 4648 alphabet, "=" padding) for the update signature and
// key texts. Decoding is strict: padded, canonical, nothing but the alphabet,
// and each refusal says where.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or one of: "Invalid symbol {byte}, offset {i}." (a byte
// outside the alphabet, or "=" where no padding may stand), "Invalid last symbol
// {byte}, offset {i}." (the last symbol leaves bits set that no byte holds),
// "Invalid input length: {n}" (one symbol too many for any byte count),
// "Invalid padding" (padding missing or of the wrong length).
Result<std::string> base64_decode(std::string_view text);

}  // namespace vorlisk
