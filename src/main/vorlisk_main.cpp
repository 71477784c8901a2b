// The executable: hands its arguments and the program's desktop role to the
// entry and ends with its exit code. What it prints to a terminal has its
// control characters escaped; a pipe or a file gets the bytes unchanged.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/line_sink.h"
#include "common/terminal_text.h"
#include "main/entry.h"
#include "main/program_desktop.h"
#include "platform/memory_hint.h"
#include "platform/platform.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  vorlisk::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  std::streambuf* const plain_out = std::cout.rdbuf();
  std::streambuf* const plain_err = std::cerr.rdbuf();
  std::optional<vorlisk::TerminalEscapingBuf> out_filter, err_filter;
  if (vorlisk::standard_output_is_terminal()) std::cout.rdbuf(&out_filter.emplace(plain_out));
  if (vorlisk::standard_error_is_terminal()) {
    std::cerr.rdbuf(&err_filter.emplace(plain_err));
    vorlisk::stderr_lines_escaped() = true;
  }
  int code = vorlisk::run_entry(args, vorlisk::ConsoleIo{std::cout, std::cerr}, vorlisk::real_platform(),
                                vorlisk::run_program_desktop);
  std::cout.flush();
  std::cout.rdbuf(plain_out);
  std::cerr.rdbuf(plain_err);
  return code;
}
