// Text for a terminal: names come from the file system and may hold any byte, and
// a terminal takes control characters as commands (a file named "a\x1b[2Jb"
// clears the screen of whoever lists it). When standard output or error is a
// terminal, the console modes pass what they print through TerminalEscaper: every
// C0 control but the line end, DEL and every C1 control is written as an escape
// ("\x1b", "\x7f"; a C1 control spelt in UTF-8 as "\u009b", a lone 8-bit one as
// "\x9b"). Everything else, valid UTF-8 or not, goes through unchanged, so a
// pipe or a file gets the same bytes as before and a terminal shows readable
// names.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace vorlisk {

// Escapes a byte stream that may arrive in pieces (a UTF-8 sequence split
// between two writes is recognised whole). Holds at most one byte back.
class TerminalEscaper {
 public:
  void feed(char ch, std::string& out) {
    const auto c = static_cast<unsigned char>(ch);
    if (held_lead_) {
      held_lead_ = false;
      if (c >= 0x80 && c <= 0x9F) {  // U+0080..U+009F: a C1 control in UTF-8
        append_hex(out, "\\u00", c);
        return;
      }
      out.push_back(static_cast<char>(0xC2));
      continuation_ = 0;
      if (c >= 0x80 && c <= 0xBF) {  // the rest of U+00A0..U+00BF
        out.push_back(ch);
        return;
      }
    }
    if (continuation_ > 0) {
      if (c >= 0x80 && c <= 0xBF) {
        --continuation_;
        out.push_back(ch);
        return;
      }
      continuation_ = 0;  // a broken sequence: this byte stands on its own
    }
    if (c == 0xC2) {
      held_lead_ = true;
    } else if ((c < 0x20 && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      append_hex(out, "\\x", c);
    } else {
      if (c >= 0xC3 && c <= 0xDF) continuation_ = 1;
      else if (c >= 0xE0 && c <= 0xEF) continuation_ = 2;
      else if (c >= 0xF0 && c <= 0xF4) continuation_ = 3;
      out.push_back(ch);
    }
  }
  // Writes the byte held back, if any (the end of the stream).
  void finish(std::string& out) {
    if (held_lead_) out.push_back(static_cast<char>(0xC2));
    held_lead_ = false;
    continuation_ = 0;
  }

 private:
  static void append_hex(std::string& out, const char* prefix, unsigned char c) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += prefix;
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0xF]);
  }
  bool held_lead_ = false;
  int continuation_ = 0;
};

// The whole text escaped as for a terminal.
inline std::string escape_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TerminalEscaper escaper;
  for (char c : text) escaper.feed(c, out);
  escaper.finish(out);
  return out;
}

// A stream buffer that escapes everything written through it and hands the
// result to `target` (which it does not own); a flush flushes the target. A
// byte held back at a flush stays held until the next write or the end.
class TerminalEscapingBuf final : public std::streambuf {
 public:
  explicit TerminalEscapingBuf(std::streambuf* target) : target_(target) {}
  ~TerminalEscapingBuf() override {
    std::string rest;
    escaper_.finish(rest);
    if (!rest.empty()) target_->sputn(rest.data(), static_cast<std::streamsize>(rest.size()));
    target_->pubsync();
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (std::streamsize i = 0; i < n; ++i) escaper_.feed(s[i], out);
    const auto size = static_cast<std::streamsize>(out.size());
    return target_->sputn(out.data(), size) == size ? n : 0;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  TerminalEscaper escaper_;
};

}  // namespace vorlisk
