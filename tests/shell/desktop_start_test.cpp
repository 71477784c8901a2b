// The desktop application's first log line.
#include "shell/desktop_start.h"

#include <gtest/gtest.h>

#include "common/version.h"

namespace vorlisk {
namespace {

// Checks that the startup line holds the version and then the arguments after the program's own
// name, quoted and separated by commas, or empty brackets for none.
TEST(DesktopStart, StartupLineListsTheArguments) {
  const std::string v = "startup v" + std::string(VORLISK_VERSION);
  EXPECT_EQ(startup_log_text({"/usr/bin/vorlisk"}), v + " args=[]");
  EXPECT_EQ(startup_log_text({"vorlisk", "--restart-wait", "x"}), v + R"( args=["--restart-wait", "x"])");
  EXPECT_EQ(startup_log_text({"vorlisk", "--hash"}), v + R"( args=["--hash"])");
}

}  // namespace
}  // namespace vorlisk
