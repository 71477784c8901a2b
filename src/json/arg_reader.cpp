// Each conversion answers the value or the reader's message for the mismatch;
// ArgReader wraps that message with the key and the command and keeps the first.
#include "json/arg_reader.h"

#include <fmt/format.h>

#include <limits>

#include "common/path_check.h"
#include "json/json_text.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using Json = nlohmann::json;

// How a mismatching value is named in a message.
std::string describe(const Json& value) {
  // Strings and floats go through dump(), which writes them as JSON: a string keeps its quotes and
  // escapes, and 1.0 keeps its fraction.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string wrong_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> to_text(const Json& v) {
  if (!v.is_string()) return make_error(wrong_type(v, "a string"));
  return v.get<std::string>();
}

// Accepts only a number stored as an integer, so 1.0 is a type mismatch even though its value is
// whole. The name is the type as the message shows it, such as u32.
template <class T>
Result<T> to_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // The comparison is made in 64 bits, before the cast, which would otherwise wrap: for
    // uint32_t, 4294967295 passes, while 4294967296 is refused instead of becoming 0. For uint64_t
    // the test can never be true.
    if (n > std::numeric_limits<T>::max()) return make_error(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A non-negative integer always reads as unsigned; this one is negative.
    return make_error(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name));
  }
  return make_error(wrong_type(v, name));
}

Result<uint32_t> to_u32(const Json& v) { return to_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> to_u64(const Json& v) { return to_unsigned<uint64_t>(v, "u64"); }

Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return make_error(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

// A non-string is a type mismatch; a string for which single_code_point gives nothing is an
// invalid value, so the two get different messages.
Result<char32_t> to_char(const Json& v) {
  if (!v.is_string()) return make_error(wrong_type(v, "a character"));
  const auto& s = v.get_ref<const std::string&>();
  std::optional<char32_t> c = single_code_point(s);
  if (!c) return make_error(fmt::format("invalid value: string {}, expected a character", v.dump()));
  return *c;
}

// Stops at the first element that fails and returns that element's error unchanged, without its
// position. For [1, -2, "x"] read as u32, the error is about -2 and "x" is never converted. An
// empty array gives an empty list.
template <class T, class Element>
Result<std::vector<T>> to_list(const Json& v, Element element) {
  if (!v.is_array()) return make_error(wrong_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto converted = element(item);
    if (!converted) return std::move(converted).take_error();
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

Result<CommandArgs> CommandArgs::parse(std::string_view json_text) {
  Json value = parse_json_text(json_text);
  // The parser reports bad text through a discarded value, which must be caught here before it is
  // stored as a payload.
  if (value.is_discarded()) return make_error("arguments are not valid JSON");
  return CommandArgs::from_json(std::move(value));
}

Error ArgReader::invalid(std::string_view key, const std::string& message) const {
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

// Keeps the first error and drops later ones, so the reply names the earliest argument that
// failed.
void ArgReader::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// Returns a pointer into the payload owned by args_, valid only as long as that payload lives. A
// key that is present with null counts as found; the converter then refuses it as a wrong type.
const nlohmann::json* ArgReader::required(std::string_view key) {
  if (error_) return nullptr;
  if (args_.is_raw()) {
    fail(invalid(key, fmt::format("expected a value for key {} but the call used a bytes payload", key)));
    return nullptr;
  }
  const Json& json = args_.json();
  // A payload that is an array or a plain value skips the lookup and ends in the same missing-key
  // error as an absent key.
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end()) return &*it;
  }
  fail(make_error(fmt::format("command {} missing required key {}", command_, key)));
  return nullptr;
}

// Unlike required(), nullptr here has two meanings: not given, or an error already recorded.
// Callers get nullopt in both cases and can tell them apart only through error().
const nlohmann::json* ArgReader::optional(std::string_view key) {
  if (error_) return nullptr;
  if (args_.is_raw()) {
    fail(invalid(key, fmt::format("expected a value for key {} but the call used a bytes payload", key)));
    return nullptr;
  }
  const Json& json = args_.json();
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

// Joins the lookup with one of the conversions above. The conversion knows neither key nor
// command, so its message is wrapped here; a lookup failure was already recorded by required().
// T() is the zero value the caller receives on either failure.
template <class T, class Convert>
T ArgReader::read(std::string_view key, Convert convert) {
  const Json* value = required(key);
  if (!value) return T();
  Result<T> converted = convert(*value);
  if (!converted) {
    fail(invalid(key, converted.error()));
    return T();
  }
  return std::move(converted).value();
}

// Only a missing or null value gives nullopt without an error. A value of the wrong type still
// fails: for opt_u32, null is not given, but "5" records an error.
template <class T, class Convert>
std::optional<T> ArgReader::read_optional(std::string_view key, Convert convert) {
  const Json* value = optional(key);
  if (!value) return std::nullopt;
  Result<T> converted = convert(*value);
  if (!converted) {
    fail(invalid(key, converted.error()));
    return std::nullopt;
  }
  return std::optional<T>(std::move(converted).value());
}

std::string ArgReader::text(std::string_view key) { return read<std::string>(key, to_text); }
std::string ArgReader::path(std::string_view key) {
  std::string value = text(key);
  // An empty text may be a real value or the result of a failed read, so error_ decides, not the
  // value. This also skips the path check when an earlier argument failed.
  if (error_) return {};
  if (Status plain = check_path_argument(value); !plain) {
    // The path check's error is recorded as it is, without the key and command that invalid()
    // would add.
    fail(std::move(plain).take_error());
    return {};
  }
  return value;
}
uint32_t ArgReader::u32(std::string_view key) { return read<uint32_t>(key, to_u32); }
uint64_t ArgReader::u64(std::string_view key) { return read<uint64_t>(key, to_u64); }
bool ArgReader::boolean(std::string_view key) { return read<bool>(key, to_bool); }
char32_t ArgReader::character(std::string_view key) { return read<char32_t>(key, to_char); }

std::vector<std::string> ArgReader::text_list(std::string_view key) {
  // The lambda binds the element conversion, giving read() the one-argument converter it expects.
  // An element's error is therefore wrapped once, under the key of the whole list.
  return read<std::vector<std::string>>(key, [](const Json& v) { return to_list<std::string>(v, to_text); });
}
std::vector<uint32_t> ArgReader::u32_list(std::string_view key) {
  return read<std::vector<uint32_t>>(key, [](const Json& v) { return to_list<uint32_t>(v, to_u32); });
}

std::optional<std::string> ArgReader::opt_text(std::string_view key) { return read_optional<std::string>(key, to_text); }
std::optional<uint32_t> ArgReader::opt_u32(std::string_view key) { return read_optional<uint32_t>(key, to_u32); }
std::optional<uint64_t> ArgReader::opt_u64(std::string_view key) { return read_optional<uint64_t>(key, to_u64); }
std::optional<bool> ArgReader::opt_boolean(std::string_view key) { return read_optional<bool>(key, to_bool); }
// An empty array yields a present but empty list, which stays distinct from nullopt for an absent
// key or null.
std::optional<std::vector<uint32_t>> ArgReader::opt_u32_list(std::string_view key) {
  return read_optional<std::vector<uint32_t>>(key, [](const Json& v) { return to_list<uint32_t>(v, to_u32); });
}

}  // namespace vorlisk
