// Launch at login as the user chooses it, on a temporary configuration folder:
// the answer and its marker, the entry that names only the installed program,
// and the mending of an entry that names another one.
#include "shell/login_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ntfs_image.h"  // read_file_bytes
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// The program as `cmake --install` would have put it, or none installed.
struct InstalledProgram final : LinuxProcessControl {
  std::optional<std::string> installed;
  std::string find_program(const std::string& name, const std::vector<std::string>& folders) const override {
    if (installed && name == "vorlisk" && folders.size() == 1) return *installed;
    return "";
  }
};

class LoginChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    setenv("XDG_CONFIG_HOME", (fs::path(tmp_.path()) / "config").c_str(), 1);
    platform_.config_dir = (fs::path(tmp_.path()) / "config" / "vorlisk").string();
  }
  void TearDown() override {
    if (saved_) setenv("XDG_CONFIG_HOME", saved_->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  }
  fs::path entry() const { return fs::path(tmp_.path()) / "config" / "autostart" / "vorlisk.desktop"; }
  fs::path marker() const { return fs::path(*platform_.config_dir) / ".autostart-init-v2"; }
  std::string entry_text() const { return testing::read_file_bytes(entry().string()); }

  testing::TempDir tmp_;
  std::optional<std::string> saved_;
  std::shared_ptr<InstalledProgram> program_ = std::make_shared<InstalledProgram>();
  testing::TestPlatform platform_{PlatformSeams{.processes = program_}};
};

TEST_F(LoginChoiceTest, NothingIsOnUntilTheUserSaysSo) {
  program_->installed = "/usr/local/bin/vorlisk";
  LoginChoice fresh = read_login_choice(platform_);
  EXPECT_FALSE(fresh.enabled);
  EXPECT_FALSE(fresh.asked);
  EXPECT_EQ(fresh.program, "/usr/local/bin/vorlisk");
  EXPECT_EQ(login_choice_json(fresh), R"({"enabled":false,"asked":false,"program":"/usr/local/bin/vorlisk"})");
  EXPECT_EQ(mend_login_entry(platform_), std::nullopt) << "no entry, nothing to mend";
  EXPECT_FALSE(fs::exists(entry()));

  // "Not now": the answer is kept, nothing starts at login.
  Result<LoginChoice> no = choose_launch_at_login(platform_, false);
  ASSERT_TRUE(no) << no.error();
  EXPECT_TRUE(no->asked);
  EXPECT_FALSE(no->enabled);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(entry()));

  Result<LoginChoice> yes = choose_launch_at_login(platform_, true);
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_TRUE(yes->enabled);
  EXPECT_NE(entry_text().find("\nExec=\"/usr/local/bin/vorlisk\" \"--hidden\"\n"), std::string::npos) << entry_text();
  EXPECT_EQ(mend_login_entry(platform_), std::nullopt) << "the entry is already the right one";
  Result<LoginChoice> off = choose_launch_at_login(platform_, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginChoiceTest, WithoutAnInstalledProgramItCannotBeTurnedOn) {
  Result<LoginChoice> yes = choose_launch_at_login(platform_, true);
  ASSERT_FALSE(yes);
  EXPECT_NE(yes.error().find("cmake --install"), std::string::npos) << yes.error();
  EXPECT_FALSE(fs::exists(entry()));
  LoginChoice now = read_login_choice(platform_);
  EXPECT_EQ(now.program, std::nullopt);
  EXPECT_FALSE(now.enabled);
  EXPECT_EQ(login_choice_json(now), R"({"enabled":false,"asked":false,"program":null})") << "a refusal is no answer";
}

TEST_F(LoginChoiceTest, AnEntryNamingABuildFolderIsMended) {
  // What an earlier version wrote at its first start from a build folder.
  const LoginStart stale = login_entry_for(tmp_.path() + "/build/asan/src/main/vorlisk");
  for (const std::optional<std::string>& installed : {std::optional<std::string>("/usr/local/bin/vorlisk"),
                                                     std::optional<std::string>()}) {
    ASSERT_TRUE(set_login_start(stale, true));
    program_->installed = installed;
    std::optional<std::string> line = mend_login_entry(platform_);
    ASSERT_TRUE(line);
    if (installed) {
      EXPECT_NE(line->find("rewritten to start /usr/local/bin/vorlisk"), std::string::npos) << *line;
      EXPECT_NE(entry_text().find("\nExec=\"/usr/local/bin/vorlisk\" \"--hidden\"\n"), std::string::npos);
    } else {
      EXPECT_NE(line->find("removed"), std::string::npos) << *line;
      EXPECT_FALSE(fs::exists(entry()));
    }
  }
  // An entry the user switched off in the desktop's settings is left alone.
  ASSERT_TRUE(set_login_start(stale, true));
  std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(mend_login_entry(platform_), std::nullopt);
  EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
}  // namespace vorlisk
