// Compact and pretty JSON writers. Numbers are formatted into a small stack
// buffer with std::to_chars and copied once; doubles take to_chars' shortest
// round-trip digits in scientific form, which are then laid out in plain or
// exponent notation by the decimal exponent.
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vorlisk {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Whether the byte needs an escape inside a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case 0x08: out.append("\\b"); return;
    case 0x09: out.append("\\t"); return;
    case 0x0A: out.append("\\n"); return;
    case 0x0C: out.append("\\f"); return;
    case 0x0D: out.append("\\r"); return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
      // The array has no terminating NUL, so sizeof counts exactly the six characters.
      out.append(esc, sizeof esc);
    }
  }
}

void append_string_list(std::string& out, std::span<const std::string> values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, values[i]);
  }
  out.push_back(']');
}

}  // namespace

// Copies clean stretches whole and stops only at bytes that need an escape. For a"b the stretch a
// is copied at i = 1, the escape follows, run becomes 2, and the append after the loop adds b.
// Text without escapes is copied by that last append alone.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  // Room for the two quotes; each escape makes the text longer than this, and the string then
  // grows by itself.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void append_u64(std::string& out, uint64_t value) {
  // The largest value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, int64_t value) {
  // The longest text is that of the smallest value: a minus sign and 19 digits, again 20
  // characters.
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_u128(std::string& out, unsigned __int128 value) {
  char buf[39];  // 2^128 - 1 has 39 digits
  char* p = buf + sizeof buf;
  // Remainders yield the last digit first, so the buffer is filled from its end backwards. Testing
  // after the body lets zero still produce one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buf + sizeof buf);
}

// Splits the shortest scientific form into its significant digits and a decimal exponent, then
// places the point itself. The sign is written first and removed from the value, so the layout
// below deals with positive numbers only.
void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; -0.0 is
  // written as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip form, e.g. "1.2345e+20" or "5e-324".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e_pos = text.find('e');
  // Shortest round-trip digits of a double number at most 17, so 20 is enough once the point is
  // dropped.
  char digits[20];
  size_t n = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus; with the plus left in, parsing would fail
  // and exp would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const std::string_view all(digits, n);
  const int count = static_cast<int>(n);
  // Plain notation covers 0.00001 (exponent -5) up to 1000000000000000.0 (exponent 15); 1e+16 and
  // 1e-6 are the nearest powers of ten written with an exponent.
  if (exp >= -5 && exp <= 15) {
    // All digits lie before the point, so zeros fill up to the units place. 1200 has the digits
    // "12" and exponent 3: 3 - 2 + 1 = 2 zeros, then ".0", gives "1200.0".
    if (count - 1 <= exp) {
      out.append(all);
      out.append(static_cast<size_t>(exp - count + 1), '0');
      out.append(".0");
    } else if (exp < 0) {
      // 0.0012 has the digits "12" and exponent -3, so two zeros stand between the point and the
      // digits.
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(all);
    } else {
      // The point falls inside the digits: 12.5 has "125" and exponent 1, so the first two digits
      // go before it.
      out.append(all.substr(0, static_cast<size_t>(exp + 1)));
      out.push_back('.');
      out.append(all.substr(static_cast<size_t>(exp + 1)));
    }
    return;
  }
  out.push_back(all.front());
  // A single digit takes no point: "1e+16", but "1.5e-7".
  if (n > 1) {
    out.push_back('.');
    out.append(all.substr(1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  append_u64(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// The state moves to Rest before the value exists, so the caller must append exactly one value to
// the returned buffer before the next field or the closing brace.
std::string& write_field_key(JsonObjectWriter& obj, std::string_view key) {
  std::string& out = *obj.out_;
  if (obj.state_ != JsonObjectState::First) out.push_back(',');
  obj.state_ = JsonObjectState::Rest;
  append_json_string(out, key);
  out.push_back(':');
  return out;
}

void write_u64_field(JsonObjectWriter& obj, std::string_view key, uint64_t value) {
  append_u64(write_field_key(obj, key), value);
}

void write_u32_field(JsonObjectWriter& obj, std::string_view key, uint32_t value) {
  append_u64(write_field_key(obj, key), value);
}

void write_i64_field(JsonObjectWriter& obj, std::string_view key, int64_t value) {
  append_i64(write_field_key(obj, key), value);
}

void write_f64_field(JsonObjectWriter& obj, std::string_view key, double value) {
  append_f64(write_field_key(obj, key), value);
}

void write_bool_field(JsonObjectWriter& obj, std::string_view key, bool value) {
  append_bool(write_field_key(obj, key), value);
}

void write_string_field(JsonObjectWriter& obj, std::string_view key, std::string_view value) {
  append_json_string(write_field_key(obj, key), value);
}

// An absent value still writes its key, so the object has the same fields either way.
void write_opt_u64_field(JsonObjectWriter& obj, std::string_view key, std::optional<uint64_t> value) {
  std::string& out = write_field_key(obj, key);
  if (value) {
    append_u64(out, *value);
  } else {
    out.append("null");
  }
}

void write_opt_string_field(JsonObjectWriter& obj, std::string_view key,
                            std::optional<std::string_view> value) {
  std::string& out = write_field_key(obj, key);
  if (value) {
    append_json_string(out, *value);
  } else {
    out.append("null");
  }
}

void write_string_list_field(JsonObjectWriter& obj, std::string_view key,
                             std::span<const std::string> values) {
  append_string_list(write_field_key(obj, key), values);
}

void write_elapsed_ms_field(JsonObjectWriter& obj, unsigned __int128 elapsed_ms) {
  append_u128(write_field_key(obj, "elapsed_ms"), elapsed_ms);
}

void write_mtime_ms_field(JsonObjectWriter& obj, int64_t mtime_ms) {
  append_i64(write_field_key(obj, "mtime_ms"), mtime_ms);
}

void write_method_field(JsonObjectWriter& obj, std::string_view method) {
  append_json_string(write_field_key(obj, "method"), method);
}

// The state stays as it is, so a second call on an opened object would append a second brace; call
// it once.
void end_json_object(JsonObjectWriter& obj) {
  if (obj.state() != JsonObjectState::Empty) obj.out().push_back('}');
}

PrettyJsonWriter::PrettyJsonWriter(std::string& out) : out_(&out) { open('{'); }

void PrettyJsonWriter::newline_and_indent() {
  out_->push_back('\n');
  out_->append(size_t{2} * depth_, ' ');
}

// The comma belongs to the value before and is written only when another one follows, which keeps
// a trailing comma out of the last line.
void PrettyJsonWriter::begin_value() {
  if (has_value_) out_->push_back(',');
  has_value_ = true;
  newline_and_indent();
}

void PrettyJsonWriter::begin_field(std::string_view key) {
  begin_value();
  append_json_string(*out_, key);
  out_->append(": ");
}

void PrettyJsonWriter::open(char bracket) {
  out_->push_back(bracket);
  ++depth_;
  // One flag serves all depths. It describes the container just opened, so its first value gets no
  // comma; close() sets it again for the container around it.
  has_value_ = false;
}

// Only called right after the last value of the innermost container, so the
// enclosing container always holds a value (the field that this one is) after it.
void PrettyJsonWriter::close(char bracket) {
  // The depth drops before the line break so that the bracket lines up with the line that opened
  // its container. Without values there is no line break, and the brackets meet as "[]" or "{}".
  --depth_;
  if (has_value_) newline_and_indent();
  out_->push_back(bracket);
  has_value_ = true;
}

void write_pretty_string_field(PrettyJsonWriter& doc, std::string_view key, std::string_view value) {
  doc.begin_field(key);
  append_json_string(*doc.out_, value);
}

// Elements go through begin_value() at the depth that open() raised: in the top object the key is
// indented by two blanks and the elements by four.
void write_pretty_string_list_field(PrettyJsonWriter& doc, std::string_view key,
                                    std::span<const std::string> values) {
  doc.begin_field(key);
  doc.open('[');
  for (const std::string& v : values) {
    doc.begin_value();
    append_json_string(*doc.out_, v);
  }
  doc.close(']');
}

void end_pretty_object(PrettyJsonWriter& doc) { doc.close('}'); }

}  // namespace vorlisk
