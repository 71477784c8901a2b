// What the helper install puts in its folder, from the real build folder, where
// the desktop module and the other programs lie next to the executable: the
// executable's copy alone, since the service needs nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "platform/process_control.h"
#include "service/helper_install.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(HelperInstallContents, CopiesTheExecutableAloneNotWhatLiesBesideIt) {
#ifndef VORLISK_EXE
  GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
  const fs::path exe = VORLISK_EXE;
  size_t beside = 0;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) beside += e.is_regular_file() ? 1 : 0;
  ASSERT_TRUE(fs::exists(exe.parent_path() / "vorlisk-desktop.so")) << "the desktop module is built beside it";
  ASSERT_GT(beside, 2u);

  testing::TempDir dir;
  ServiceInstallEnvironment env;
  env.install_dir = dir.file("opt/belvane/vorlisk-helper");
  env.unit_dir = dir.file("units");
  env.env_dir = dir.file("etc/vorlisk");  // never the machine's /etc
  fs::create_directories(env.unit_dir);
  env.systemctl = "/usr/bin/systemctl";
  // The built executable installed, every tool answering success.
  struct Installing final : LinuxProcessControl {
    explicit Installing(std::string e) : exe(std::move(e)) {}
    std::string exe;
    Result<std::string> executable_path() const override { return exe; }
    Result<ProgramOutcome> run_program_captured(const std::string&, const std::vector<std::string>&) const override {
      return ProgramOutcome{0, ""};
    }
  };
  const LinuxPlatform platform(PlatformSeams{.processes = std::make_shared<Installing>(exe.string())});
  std::ostringstream out, err;
  ASSERT_EQ(install_helper_service(out, err, platform, env), 0) << err.str();

  std::set<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(env.install_dir)) installed.insert(e.path().filename().string());
  EXPECT_EQ(installed, std::set<std::string>{"vorlisk-helper"});
  EXPECT_EQ(fs::file_size(fs::path(env.install_dir) / "vorlisk-helper"), fs::file_size(exe));
  EXPECT_TRUE(fs::exists(fs::path(env.env_dir) / "helper.env")) << "the drive map went to the test's folder";
#endif
}

}  // namespace
}  // namespace vorlisk
