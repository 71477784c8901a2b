// Reading one JSON text: settings.json, command arguments, request bodies.
//
// The JSON reader takes a NUL byte for the end of its input, so "{}\0anything"
// would read as "{}". No NUL can stand in a JSON text (inside a string it must be
// escaped), so a text that holds one is refused here; otherwise white space may
// surround the one value and nothing else may follow it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlisk {

// The value of `text`, or a discarded value (is_discarded()) when `text` is not
// exactly one JSON value; `callback` as the reader's own (may be empty).
nlohmann::json parse_json_text(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace vorlisk
