// The desktop application as it runs, with every page call and reply printed
// to standard output ("call main platform_info", "reply main platform_info ok"),
// so the Xvfb test can tell that a page's call reached the dispatcher and the
// page acted on its reply.
#include <iostream>
#include <mutex>

#include "main/program_desktop.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

namespace {
std::mutex out_mutex;
void line(const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::cout << text << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vorlisk::DesktopRoleEnv env = vorlisk::program_desktop_env();
  vorlisk::PageCallObserver& observer = env.observer;
  observer.on_call = [](std::string_view w, std::string_view c) { line("call " + std::string(w) + " " + std::string(c)); };
  observer.on_reply = [](std::string_view w, std::string_view c, bool ok) {
    line("reply " + std::string(w) + " " + std::string(c) + (ok ? " ok" : " error"));
  };
  return vorlisk::run_desktop_role(args, vorlisk::ConsoleIo{std::cout, std::cerr}, vorlisk::real_platform(), env);
}
