/*
 * Reads one JSON text with nlohmann, reporting a malformed one, or one holding a NUL byte, as a
 * discarded value without throwing.
 */
#include "json/json_text.h"

namespace vorlisk {

nlohmann::json parse_json_text(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
}

}  // namespace vorlisk
