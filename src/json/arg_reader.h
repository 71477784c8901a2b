// The typed reader of a command's arguments. A page calls a command with a JSON
// object of camelCase keys (or, which only the commands without arguments
// tolerate, a payload of raw bytes); each command reads its arguments in a fixed
// order through this reader, and the first one that fails is the command's reply.
// The reader keeps that first error: after it every read answers a zero value
// (0, false, an empty text or list, "not given") without looking, so a command
// reads all of its arguments and checks once:
//
//   ArgReader reader("top_files", args);
//   const TopFilesArgs in{reader.u32("vol"), reader.u64("count")};
//   if (auto err = reader.error()) return *err;
//
// Braces read in order; the arguments of a function call do not, so reads never
// sit side by side in one call's parentheses. The errors:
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

  std::string text(std::string_view key);
  // A text that names a path: as text(), and refused with NUL_IN_PATH_TEXT
  // (common/path_check.h) when it holds a NUL.
  std::string path(std::string_view key);
  uint32_t u32(std::string_view key);
  uint64_t u64(std::string_view key);
  bool boolean(std::string_view key);
  char32_t character(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::vector<uint32_t> u32_list(std::string_view key);

  std::optional<std::string> opt_text(std::string_view key);
  std::optional<uint32_t> opt_u32(std::string_view key);
  std::optional<uint64_t> opt_u64(std::string_view key);
  std::optional<bool> opt_boolean(std::string_view key);
  std::optional<std::vector<uint32_t>> opt_u32_list(std::string_view key);

  bool ok() const { return !error_; }
  // The first failed read's error, or nothing when every read so far succeeded.
  const std::optional<Error>& error() const { return error_; }

 private:
  // The value of a required key, or nullptr after recording the missing-key /
  // bytes-payload error.
  const nlohmann::json* required(std::string_view key);
  // The value of an optional key; nullptr when it is not given or on an error.
  const nlohmann::json* optional(std::string_view key);
  void fail(Error error);
  Error invalid(std::string_view key, const std::string& message) const;

  template <class T, class Convert>
  T read(std::string_view key, Convert convert);
  template <class T, class Convert>
  std::optional<T> read_optional(std::string_view key, Convert convert);

  std::string_view command_;
  const CommandArgs& args_;
  std::optional<Error> error_;
};

}  // namespace vorlisk
