// The program's own byte-exact JSON writers. Every reply is compact JSON appended
// straight into one std::string; the same kind of value always gets the same
// text, whoever writes it. Reading JSON is nlohmann-json's job, never this file's.
//
// A reply object:
//
//   std::string out;
//   JsonObjectWriter obj(out);                 // appends '{'
//   write_u64_field(obj, "total", 3);
//   write_f64_field(obj, "elapsed_ms", 1.5);
//   write_opt_string_field(obj, "unc", std::nullopt);
//   end_json_object(obj);                      // out == {"total":3,"elapsed_ms":1.5,"unc":null}
//
// A field whose value has no writer here (a nested array or object) starts with
// write_field_key(), which appends the separator, the key and ':'; the caller then
// appends the value itself, e.g. with JsonArrayWriter:
//
//   std::string& buf = write_field_key(obj, "rows");
//   JsonArrayWriter rows(buf);                 // appends '['
//   for (const Row& r : list) { rows.next(); append_row(buf, r); }
//   rows.end();                                // appends ']'
//
// Texts: strings and keys are escaped by append_json_string (quote, backslash and
// the bytes below 0x20; everything else, non-ASCII included, is copied raw).
// Numbers: integers as plain decimals; doubles as the shortest digits that read
// back the same, laid out as `100.0`, `0.5`, `1e+16`, `1.5e-7`, and `null` when
// not finite. No writer can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/size_text.h"

namespace vorlisk {

// --- Value appenders, for arrays and hand-written values ---

// A JSON string: '"', the escaped bytes, '"'.
void append_json_string(std::string& out, std::string_view text);
// `text` as a bare JSON string value (a reply that is just a string).
std::string json_string(std::string_view text);
void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);
void append_u128(std::string& out, unsigned __int128 value);
// The double form described above; `null` for NaN and the infinities.
void append_f64(std::string& out, double value);
void append_bool(std::string& out, bool value);

// --- Compact objects ---

enum class JsonObjectState : uint8_t {
  Empty,  // declared without fields: already complete as "{}"
  First,  // opened, no field yet
  Rest,   // at least one field written
};

class JsonObjectWriter {
 public:
  // Opens an object: appends '{' and expects fields.
  explicit JsonObjectWriter(std::string& out) : out_(&out) { out.push_back('{'); }
  // An object without fields: appends "{}"; end_json_object then appends nothing.
  static JsonObjectWriter empty(std::string& out) { return JsonObjectWriter(out, EmptyTag{}); }

  std::string& out() { return *out_; }
  JsonObjectState state() const { return state_; }

 private:
  struct EmptyTag {};
  JsonObjectWriter(std::string& out, EmptyTag) : out_(&out), state_(JsonObjectState::Empty) {
    out.append("{}");
  }
  friend std::string& write_field_key(JsonObjectWriter& obj, std::string_view key);
  std::string* out_;
  JsonObjectState state_ = JsonObjectState::First;
};

// Appends ',' unless this is the first field, the key as a JSON string and ':';
// returns the buffer for the caller to append the value. Do not call it on an
// object made with JsonObjectWriter::empty().
std::string& write_field_key(JsonObjectWriter& obj, std::string_view key);

void write_u64_field(JsonObjectWriter& obj, std::string_view key, uint64_t value);
void write_u32_field(JsonObjectWriter& obj, std::string_view key, uint32_t value);
void write_i64_field(JsonObjectWriter& obj, std::string_view key, int64_t value);
void write_f64_field(JsonObjectWriter& obj, std::string_view key, double value);
void write_bool_field(JsonObjectWriter& obj, std::string_view key, bool value);
void write_string_field(JsonObjectWriter& obj, std::string_view key, std::string_view value);
// null when absent.
void write_opt_u64_field(JsonObjectWriter& obj, std::string_view key, std::optional<uint64_t> value);
void write_opt_string_field(JsonObjectWriter& obj, std::string_view key,
                            std::optional<std::string_view> value);
// An array of JSON strings in list order; "[]" when empty.
void write_string_list_field(JsonObjectWriter& obj, std::string_view key,
                             std::span<const std::string> values);

// "elapsed_ms" as an integer (volume summaries). Command replies that report a
// fractional "elapsed_ms" use write_f64_field instead.
void write_elapsed_ms_field(JsonObjectWriter& obj, unsigned __int128 elapsed_ms);
// "mtime_ms": milliseconds since 1970, '-' first when negative.
void write_mtime_ms_field(JsonObjectWriter& obj, int64_t mtime_ms);
// "method": a scan method label ("MFT", "USN", "EXT4", "BTRFS", "WALK", "SVC").
void write_method_field(JsonObjectWriter& obj, std::string_view method);
// '}', or nothing for an object made with JsonObjectWriter::empty().
void end_json_object(JsonObjectWriter& obj);

// --- Compact arrays ---

class JsonArrayWriter {
 public:
  // Appends '['.
  explicit JsonArrayWriter(std::string& out) : out_(&out) { out.push_back('['); }
  // Call before each element: appends ',' unless it is the first; returns the buffer.
  std::string& next() {
    if (any_) out_->push_back(',');
    any_ = true;
    return *out_;
  }
  // Appends ']'.
  void end() { out_->push_back(']'); }

 private:
  std::string* out_;
  bool any_ = false;
};

// --- Pretty form (the settings file) ---
//
//   std::string out;
//   PrettyJsonWriter doc(out);                           // "{"
//   write_pretty_string_list_field(doc, "excludes", list);
//   write_pretty_string_field(doc, "keeper_tiebreak", "");
//   end_pretty_object(doc);                              // "\n}", no newline after it
//
// Fields sit on their own lines indented by two blanks per depth, ": " after the
// key, "," directly after every value but the last; a list's elements sit one
// level deeper, an empty list is "[]" on the key's line. An object that gets no
// field closes as "{}".
class PrettyJsonWriter {
 public:
  // Opens the document's object.
  explicit PrettyJsonWriter(std::string& out);

  std::string& out() { return *out_; }

 private:
  friend void write_pretty_string_field(PrettyJsonWriter&, std::string_view, std::string_view);
  friend void write_pretty_string_list_field(PrettyJsonWriter&, std::string_view,
                                             std::span<const std::string>);
  friend void end_pretty_object(PrettyJsonWriter&);
  // ',' unless first, a newline and the indentation.
  void begin_value();
  void begin_field(std::string_view key);
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  std::string* out_;
  unsigned depth_ = 0;
  bool has_value_ = false;  // whether the innermost open object or array holds a value
};

void write_pretty_string_field(PrettyJsonWriter& doc, std::string_view key, std::string_view value);
void write_pretty_string_list_field(PrettyJsonWriter& doc, std::string_view key,
                                    std::span<const std::string> values);
void end_pretty_object(PrettyJsonWriter& doc);

}  // namespace vorlisk
