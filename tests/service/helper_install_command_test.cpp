// The helper_install command: the elevated install's outcome as the reply, and
// the command in the program's table.
#include <gtest/gtest.h>

#include "service/commands/service_commands.h"
#include "support/app_fixture.h"

namespace vorlisk {
namespace {

ElevatedInstallEnvironment fake(int exit_code, bool answers) {
  ElevatedInstallEnvironment e;
  e.executable_path = []() -> Result<std::string> { return std::string("/opt/vorlisk"); };
  e.pkexec = "/usr/bin/pkexec";
  e.run = [exit_code](const std::string&, const std::vector<std::string>&) -> Result<ProgramOutcome> {
    return ProgramOutcome{exit_code, ""};
  };
  e.probe = [answers] { return answers; };
  e.sleep = [](std::chrono::milliseconds) {};
  return e;
}

TEST(HelperInstallCommand, RepliesNullOrTheErrorText) {
  AppHandle app = testing::make_app();
  EXPECT_EQ(*run_helper_install(app, fake(0, true)), "null");
  EXPECT_EQ(run_helper_install(app, fake(126, true)).error(), "Windows approval was declined");
  EXPECT_EQ(run_helper_install(app, fake(0, false)).error(),
            "the helper installed but didn't start — check Services for 'Vorlisk Helper'");
  ElevatedInstallEnvironment throws = fake(0, true);
  throws.probe = []() -> bool { throw std::runtime_error("probe crashed"); };
  EXPECT_EQ(run_helper_install(app, throws).error(), "probe crashed");
}

}  // namespace
}  // namespace vorlisk
