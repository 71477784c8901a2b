// The executable: hands its arguments and the program's desktop role to the
// entry and ends with its exit code.
#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/program_desktop.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = vorlisk::run_entry(args, vorlisk::ConsoleIo{std::cout, std::cerr}, vorlisk::linux_platform(),
                                vorlisk::run_program_desktop);
  std::cout.flush();
  return code;
}
