// The executable: installs the desktop role, hands its arguments to the entry
// and ends with its exit code.
#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/desktop_role.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vorlisk::set_desktop_role(vorlisk::run_desktop_role);
  int code = vorlisk::run_entry(args, vorlisk::ConsoleIo{std::cout, std::cerr}, vorlisk::linux_platform());
  std::cout.flush();
  return code;
}
