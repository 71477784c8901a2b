// The terminal escaping of console output: which bytes are escaped and how, that
// a UTF-8 sequence split between writes is judged whole, and that the shared
// standard-error sink escapes only once it is told standard error is a terminal.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "common/line_sink.h"

namespace vorlisk {
namespace {

TEST(TerminalText, EscapesControlsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "C:\\Users\\a b.txt\n", "C:\\Users\\a b.txt\n"},
      {"escape sequence", "evil\x1b[2Jname", "evil\\x1b[2Jname"},
      {"tab, carriage return, bell, NUL", std::string("a\tb\rc\ad\0e", 9), "a\\x09b\\x0dc\\x07d\\x00e"},
      {"line end stays", "one\ntwo\n", "one\ntwo\n"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"C1 in UTF-8", "a\xc2\x9b" "1m", "a\\u009b1m"},
      {"C1 as a lone byte", "a\x9b" "1m", "a\\x9b1m"},
      {"U+00A0..U+00FF stay", "\xc2\xa0\xc2\xbf\xc3\xa9", "\xc2\xa0\xc2\xbf\xc3\xa9"},
      {"continuation bytes in 80..9F stay", "\xc4\x81\xe2\x80\x94\xf0\x9f\x98\x80", "\xc4\x81\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"lead byte C2 before a control", "\xc2\x1b", "\xc2\\x1b"},
      {"lead byte C2 at the end", "end\xc2", "end\xc2"},
      {"broken sequence, then C1 byte", "\xe2\x80" "a\x85", "\xe2\x80" "a\\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_terminal_controls(c.in), c.out) << c.name;
}

TEST(TerminalText, StreamBufferJudgesASequenceSplitBetweenWrites) {
  std::stringstream target;
  {
    TerminalEscapingBuf buf(target.rdbuf());
    std::ostream out(&buf);
    out << "a\xc2" << std::flush;
    out << "\x9b" << 'b' << "\xc4" << std::flush << "\x81" << '\x1b' << "\xc2";
  }
  EXPECT_EQ(target.str(), "a\\u009bb\xc4\x81\\x1b\xc2");
}

TEST(TerminalText, StandardErrorSinkEscapesOnlyWhenTold) {
  ::testing::internal::CaptureStderr();
  stderr_line_sink()->line("[/a\x1b" "b] walk: 1 director(ies) skipped");
  stderr_lines_escaped() = true;
  stderr_line_sink()->line("[/a\x1b" "b] walk: 1 director(ies) skipped");
  stderr_lines_escaped() = false;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[/a\x1b" "b] walk: 1 director(ies) skipped\n[/a\\x1bb] walk: 1 director(ies) skipped\n");
}

}  // namespace
}  // namespace vorlisk
