// The typed reader of a command's arguments. A page calls a command with a JSON
// object of camelCase keys (or, which only the commands without arguments
// tolerate, a payload of raw bytes); each command reads its arguments in a fixed
// order through this reader, and the first one that fails is the command's reply:
//
//   - a required key that is missing, or a payload that is no object:
//       "command {command} missing required key {key}"
//   - a value of the wrong type or out of range:
//       "invalid args `{key}` for command `{command}`: {reader's message}"
//     e.g. "invalid type: floating point `1.0`, expected u32",
//          "invalid value: integer `-1`, expected u64",
//          "invalid type: null, expected a string"
//   - a raw-bytes payload, for every keyed argument:
//       "invalid args `{key}` for command `{command}`: expected a value for key
//        {key} but the call used a bytes payload"
//
// Types: text (a string), uint32 and uint64 (an integer written without fraction
// or exponent, 0 up to the type's maximum), bool, character (a string of exactly
// one Unicode scalar value), lists of texts and of uint32. An optional argument
// treats an absent key, null and a payload that is no object as "not given".
// Keys that a command does not read are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vorlisk {

// The payload of one command call.
class CommandArgs {
 public:
  CommandArgs() : json_(nlohmann::json::object()) {}
  static CommandArgs from_json(nlohmann::json value) { return CommandArgs(std::move(value), false); }
  // A raw-bytes payload (its bytes are never read).
  static CommandArgs raw_bytes() { return CommandArgs(nullptr, true); }
  // Parses a JSON text; a text that is no JSON is an error.
  static Result<CommandArgs> parse(std::string_view json_text);

  bool is_raw() const { return raw_; }
  const nlohmann::json& json() const { return json_; }

 private:
  CommandArgs(nlohmann::json value, bool raw) : json_(std::move(value)), raw_(raw) {}
  nlohmann::json json_;
  bool raw_ = false;
};

class ArgReader {
 public:
  ArgReader(std::string_view command, const CommandArgs& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  // A text that names a path: as text(), and refused with NUL_IN_PATH_TEXT
  // (common/path_check.h) when it holds a NUL.
  Result<std::string> path(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<char32_t> character(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::vector<uint32_t>> u32_list(std::string_view key) const;

  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::optional<std::vector<uint32_t>>> opt_u32_list(std::string_view key) const;

 private:
  // The value of a required key, or the missing-key / bytes-payload error.
  Result<const nlohmann::json*> required(std::string_view key) const;
  // The value of an optional key; nullptr when it is not given.
  Result<const nlohmann::json*> optional(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& message) const;

  template <class T, class Convert>
  Result<T> read(std::string_view key, Convert convert) const;
  template <class T, class Convert>
  Result<std::optional<T>> read_optional(std::string_view key, Convert convert) const;

  std::string_view command_;
  const CommandArgs& args_;
};

}  // namespace vorlisk
