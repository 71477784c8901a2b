// Install, uninstall and the elevated install on a platform whose program runs
// are the test's, with temporary install and unit folders: the systemctl calls in order, which of
// their failures end the job, the files left behind. Once for real where systemd
// is the init system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/helper_connection.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"
#include "support/fake_clock.h"
#include "support/memory_stream.h"
#include "support/ntfs_image.h"
#include "service/helper_client.h"
#include "service/helper_install.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::write_file_bytes;

struct Recorded {
  std::vector<std::string> calls;          // "systemctl-path arg arg"
  std::map<std::string, ProgramOutcome> answers;  // by the first argument; default exit 0
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.file("vorlisk");
    write_file_bytes(exe_, "program v1");
    env.install_dir = dir_.file("opt/belvane/vorlisk-helper");
    env.unit_dir = dir_.file("units");
    fs::create_directories(env.unit_dir);
    env.systemctl = "/usr/bin/systemctl";
    env.groupadd = "/usr/sbin/groupadd";
    env.usermod = "/usr/sbin/usermod";
    env.groupdel = "/usr/sbin/groupdel";
    env.env_dir = dir_.file("etc/vorlisk");
  }
  int install() { return install_helper_service(out, err, platform_, env); }
  int uninstall() { return uninstall_helper_service(out, err, platform_, env); }
  std::string unit_path() const { return env.unit_dir + "/vorlisk-helper.service"; }
  std::string env_file() const { return env.env_dir + "/helper.env"; }
  std::string dest() const { return env.install_dir + "/vorlisk-helper"; }

  testing::TempDir dir_;
  std::string exe_;
  ServiceInstallEnvironment env;
  Recorded rec;
  std::ostringstream out, err;
  bool group_there = true;
  std::map<std::string, std::string> vars;

  // The machine's platform but for what the install asks of the system, which
  // the test answers: the running executable, the tool runs (recorded), the
  // group and user databases and the environment.
  struct FakedProcesses final : LinuxProcessControl {
    explicit FakedProcesses(Install& t) : test(t) {}
    Result<std::string> executable_path() const override { return test.exe_; }
    Result<ProgramOutcome> run_program_captured(const std::string& program,
                                                const std::vector<std::string>& args) const override {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      test.rec.calls.push_back(call);
      auto it = test.rec.answers.find(args.at(0));
      return it == test.rec.answers.end() ? ProgramOutcome{0, ""} : it->second;
    }
    Install& test;
  };
  struct FakedAccounts final : LinuxUserEnvironment {
    explicit FakedAccounts(Install& t) : test(t) {}
    std::optional<uint32_t> group_id_of(const std::string& name) const override {
      if (name == "vorlisk" && test.group_there) return 990u;
      return std::nullopt;
    }
    std::optional<std::string> user_name_of(uint32_t uid) const override {
      if (uid == 1000) return std::string("alice");
      return std::nullopt;
    }
    std::optional<std::string> environment_variable(const std::string& name) const override {
      auto it = test.vars.find(name);
      if (it == test.vars.end()) return std::nullopt;
      return it->second;
    }
    Install& test;
  };
  const LinuxPlatform platform_{PlatformSeams{.processes = std::make_shared<FakedProcesses>(*this),
                                              .environment = std::make_shared<FakedAccounts>(*this)}};
};

const ProgramOutcome NOT_LOADED{5, "Failed to stop vorlisk-helper.service: Unit vorlisk-helper.service not loaded.\n"};
const ProgramOutcome NO_UNIT_FILE{1, "  Failed to disable unit: Unit file vorlisk-helper.service does not exist.\n"};

TEST_F(Install, FreshInstallCopiesWritesTheUnitAndStartsIt) {
  rec.answers = {{"stop", NOT_LOADED}, {"disable", NO_UNIT_FILE}};
  ASSERT_EQ(install(), 0) << err.str();
  EXPECT_EQ(out.str(), "Vorlisk Helper installed and running (" + dest() + ")\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_file_bytes(dest()), "program v1");
  EXPECT_EQ(fs::status(dest()).permissions(), fs::perms(0755));
  EXPECT_EQ(read_file_bytes(unit_path()), helper_unit_text(dest(), env_file()));
  EXPECT_EQ(read_file_bytes(env_file()), *helper_env_file_text(""));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "/usr/bin/systemctl stop vorlisk-helper.service",
                           "/usr/bin/systemctl disable vorlisk-helper.service",
                           "/usr/bin/systemctl daemon-reload",
                           "/usr/bin/systemctl daemon-reload",
                           "/usr/bin/systemctl enable vorlisk-helper.service",
                           "/usr/bin/systemctl start vorlisk-helper.service",
                       }));

  // A second install replaces the copy and recreates the unit.
  write_file_bytes(exe_, "program v2");
  rec.calls.clear();
  rec.answers.clear();
  out.str("");
  ASSERT_EQ(install(), 0) << err.str();
  EXPECT_EQ(read_file_bytes(dest()), "program v2");
  EXPECT_EQ(rec.calls.size(), 6u);
  EXPECT_FALSE(fs::exists(dest() + ".new"));
}

TEST_F(Install, FatalStepsEndTheInstallAndKeepWhatWasDone) {
  rec.answers = {{"start", {1, "Job for vorlisk-helper.service failed because the control process exited.\n"}}};
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str(), "ERROR: systemctl start vorlisk-helper.service failed: Job for vorlisk-helper.service failed "
                       "because the control process exited.\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(fs::exists(unit_path())) << "the service stays created";

  // Without systemd as the init system the create step fails.
  rec.answers = {{"daemon-reload", {1, "System has not been booted with systemd as init system (PID 1). Can't operate.\n"}}};
  err.str("");
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str(), "ERROR: systemctl daemon-reload failed: System has not been booted with systemd as init "
                       "system (PID 1). Can't operate.\n");
}

TEST_F(Install, CopyFailuresComeBeforeAnyServiceIsTouched) {
  exe_ = dir_.file("missing");
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str().rfind("ERROR: copy to " + dest() + " failed: No such file or directory (os error 2)", 0), 0u)
      << err.str();
  EXPECT_TRUE(rec.calls.empty());

  write_file_bytes(dir_.file("blocker"), "");
  env.install_dir = dir_.file("blocker") + "/sub";
  err.str("");
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str(), "ERROR: cannot make the install folder " + env.install_dir + ": Not a directory (os error 20)\n");
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Install, NothingButRegularFilesIsReplacedOrRemoved) {
  fs::create_directories(env.install_dir);
  fs::create_directories(env.unit_dir);
  fs::create_symlink("/dev/null", dest());
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str(), "ERROR: copy to " + dest() + " failed: refusing to replace " + dest() +
                           ": it is a symbolic link, not a regular file\n");
  EXPECT_TRUE(rec.calls.empty());
  fs::remove(dest());

  fs::create_symlink("/dev/null", unit_path());
  err.str("");
  EXPECT_EQ(uninstall(), 1);
  EXPECT_NE(err.str().find("refusing to replace " + unit_path() + ": it is a symbolic link"), std::string::npos)
      << err.str();
  EXPECT_TRUE(fs::is_symlink(unit_path()));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Install, UninstallNeedsTheDeleteToSucceed) {
  rec.answers = {{"stop", NOT_LOADED}, {"disable", NO_UNIT_FILE}};
  fs::create_directories(env.install_dir);
  EXPECT_EQ(uninstall(), 1);
  EXPECT_EQ(err.str(), "ERROR: systemctl disable vorlisk-helper.service failed: Failed to disable unit: Unit file "
                       "vorlisk-helper.service does not exist.\n");
  EXPECT_TRUE(fs::exists(env.install_dir)) << "the folder is not touched";

  rec.answers.clear();
  write_file_bytes(unit_path(), "x");
  err.str("");
  EXPECT_EQ(uninstall(), 0) << err.str();
  EXPECT_EQ(out.str(), "Vorlisk Helper removed.\n");
  EXPECT_FALSE(fs::exists(env.install_dir));
  EXPECT_FALSE(fs::exists(unit_path()));
}

TEST(HelperUnit, TextRunsTheCopyAsANotifyService) {
  EXPECT_EQ(helper_unit_text("/opt/belvane/vorlisk helper/it's \"x\"\\y", "/etc/vorlisk/helper.env"),
            "# Serves fast drive scans and live updates to Vorlisk without elevation.\n"
            "[Unit]\n"
            "Description=Vorlisk Helper\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "EnvironmentFile=-/etc/vorlisk/helper.env\n"
            "ExecStart=\"/opt/belvane/vorlisk helper/it's \\\"x\\\"\\\\y\" --service\n"
            "RuntimeDirectory=vorlisk\n"
            "RuntimeDirectoryMode=0755\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(Install, CreatesTheGroupAndAddsTheInstallingUser) {
  struct Case {
    const char* name;
    bool group_there;
    std::map<std::string, std::string> vars;
    std::vector<std::string> account_calls;
  };
  const std::vector<Case> cases = {
      {"pkexec's user, no group yet", false, {{"PKEXEC_UID", "1000"}, {"SUDO_UID", "0"}},
       {"/usr/sbin/groupadd -r vorlisk", "/usr/sbin/usermod -aG vorlisk alice"}},
      {"sudo's user, the group there", true, {{"SUDO_UID", "1000"}}, {"/usr/sbin/usermod -aG vorlisk alice"}},
      {"root asked", true, {{"PKEXEC_UID", "0"}}, {}},
      {"no number", true, {{"PKEXEC_UID", "1000x"}}, {}},
      {"a uid without an account", true, {{"PKEXEC_UID", "4242"}}, {}},
      {"nobody asked through a tool", false, {}, {"/usr/sbin/groupadd -r vorlisk"}},
  };
  for (const Case& c : cases) {
    group_there = c.group_there;
    vars = c.vars;
    rec.calls.clear();
    ASSERT_EQ(install(), 0) << c.name << ": " << err.str();
    std::vector<std::string> accounts;
    for (const std::string& call : rec.calls) {
      if (call.rfind("/usr/bin/systemctl", 0) != 0) accounts.push_back(call);
    }
    EXPECT_EQ(accounts, c.account_calls) << c.name;
    EXPECT_EQ(rec.calls.back(), "/usr/bin/systemctl start vorlisk-helper.service") << c.name;
  }

  // A failed group step ends the install before any service is touched, and
  // takes back the group it added.
  group_there = false;
  vars = {{"PKEXEC_UID", "1000"}};
  rec.calls.clear();
  rec.answers = {{"-aG", {6, "usermod: group 'vorlisk' does not exist\n"}}};
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err.str(), "ERROR: usermod -aG vorlisk alice failed: usermod: group 'vorlisk' does not exist\n");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"/usr/sbin/groupadd -r vorlisk", "/usr/sbin/usermod -aG vorlisk alice",
                                                 "/usr/sbin/groupdel vorlisk"}));
}

// An install that fails leaves no drive map of its own behind: a fresh one is
// gone with its folder, one the administrator left is as it was.
TEST_F(Install, AFailedInstallLeavesNoDriveMapBehind) {
  struct Case {
    const char* name;
    std::string failing;  // the systemctl step that fails
  };
  for (const Case& c : {Case{"the start fails", "start"}, Case{"the manager is not systemd", "daemon-reload"},
                        Case{"the unit cannot be enabled", "enable"}}) {
    fs::remove_all(env.env_dir);
    rec.answers = {{c.failing, {1, "it failed\n"}}};
    vars = {{"VORLISK_DRIVES", "C=/dev/sdb1"}};
    err.str("");
    EXPECT_EQ(install(), 1) << c.name;
    EXPECT_NE(err.str().find("it failed"), std::string::npos) << c.name << ": " << err.str();
    EXPECT_FALSE(fs::exists(env_file())) << c.name;
    EXPECT_FALSE(fs::exists(env.env_dir)) << c.name;

    fs::create_directories(env.env_dir);
    write_file_bytes(env_file(), "VORLISK_DRIVES=\"E=/dev/sdc1\"\n");
    EXPECT_EQ(install(), 1) << c.name;
    EXPECT_EQ(read_file_bytes(env_file()), "VORLISK_DRIVES=\"E=/dev/sdc1\"\n") << c.name;
  }
}

// An install that fails before its service exists takes back what it made:
// the copy, the folders made for it and the group it added. An earlier
// install's folder and a group that was there before stay.
TEST_F(Install, AFailedInstallTakesBackTheCopyTheFoldersAndTheGroupItMade) {
  struct Case {
    const char* name;
    std::map<std::string, ProgramOutcome> answers;
    std::map<std::string, std::string> vars;
  };
  const std::vector<Case> cases = {
      {"the user cannot join the group", {{"-aG", {6, "it failed\n"}}}, {{"PKEXEC_UID", "1000"}}},
      {"the drive map is refused", {}, {{"VORLISK_DRIVES", "C=/dev/sdb1\nX=1"}}},
      {"the manager is not systemd", {{"daemon-reload", {1, "it failed\n"}}}, {}},
      {"the unit cannot be enabled", {{"enable", {1, "it failed\n"}}}, {}},
  };
  const std::string made_folder = dir_.file("opt");
  for (const Case& c : cases) {
    for (bool earlier_install : {false, true}) {
      const std::string name = std::string(c.name) + (earlier_install ? ", over an earlier install" : "");
      fs::remove_all(made_folder);
      fs::remove(unit_path());
      if (earlier_install) {
        fs::create_directories(env.install_dir);
        write_file_bytes(dest(), "program v0");
      }
      group_there = earlier_install;
      rec.answers = c.answers;
      rec.calls.clear();
      vars = c.vars;
      err.str("");
      EXPECT_EQ(install(), 1) << name;
      EXPECT_EQ(err.str().rfind("ERROR: ", 0), 0u) << name << ": " << err.str();
      EXPECT_FALSE(fs::exists(unit_path())) << name;
      const bool group_deleted =
          std::find(rec.calls.begin(), rec.calls.end(), "/usr/sbin/groupdel vorlisk") != rec.calls.end();
      if (earlier_install) {
        EXPECT_TRUE(fs::is_directory(env.install_dir)) << name;
        EXPECT_TRUE(fs::exists(dest())) << name << ": an earlier install's copy stays";
        EXPECT_FALSE(group_deleted) << name << ": a group that was there stays";
      } else {
        EXPECT_FALSE(fs::exists(made_folder)) << name << ": the folders made for the copy";
        EXPECT_TRUE(group_deleted) << name;
        EXPECT_EQ(rec.calls.back(), "/usr/sbin/groupdel vorlisk") << name;
      }
      EXPECT_FALSE(fs::exists(dest() + ".new")) << name;
    }
  }

  // A group that appeared while the install ran (groupadd answers 9) is not the install's.
  fs::remove_all(made_folder);
  group_there = false;
  rec.answers = {{"-r", {9, "groupadd: group 'vorlisk' already exists\n"}}, {"enable", {1, "it failed\n"}}};
  rec.calls.clear();
  vars.clear();
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "/usr/sbin/groupdel vorlisk"), 0);
  EXPECT_FALSE(fs::exists(made_folder));
}

TEST_F(Install, WritesTheDriveMapForTheService) {
  // Every character that a shell or systemd would take for something else.
  const std::string drives = "C=/dev/sdb1,D=/srv/my images/\"d\" $HOME `id` \\x.ntfs";
  vars = {{"VORLISK_DRIVES", drives}};
  ASSERT_EQ(install(), 0) << err.str();
  EXPECT_EQ(fs::status(env_file()).permissions(), fs::perms(0644));
  // systemd reads an environment file with the shell's rules for double quotes,
  // so a shell that reads the file must give back the map unchanged.
  std::string bash = find_program("bash", system_program_folders());
  ASSERT_FALSE(bash.empty());
  auto read_back = run_program_captured(bash, {"-c", "set -a; . \"$1\"; printf %s \"$VORLISK_DRIVES\"", "bash", env_file()});
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(read_back->output, drives);

  // Without a drive map in the environment the file stays as it was.
  vars.clear();
  write_file_bytes(env_file(), "VORLISK_DRIVES=\"E=/dev/sdc1\"\n");
  ASSERT_EQ(install(), 0) << err.str();
  EXPECT_EQ(read_file_bytes(env_file()), "VORLISK_DRIVES=\"E=/dev/sdc1\"\n");

  // A line break would start a line of its own: refused before any service is touched.
  for (const char* broken : {"C=/dev/sdb1\nLD_PRELOAD=/tmp/x.so", "C=/dev/sdb1\r"}) {
    vars = {{"VORLISK_DRIVES", broken}};
    rec.calls.clear();
    err.str("");
    EXPECT_EQ(install(), 1);
    EXPECT_EQ(err.str(), "ERROR: VORLISK_DRIVES holds a line break\n");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(read_file_bytes(env_file()), "VORLISK_DRIVES=\"E=/dev/sdc1\"\n");
  }

  // The uninstall takes the file away with the program.
  rec.answers.clear();
  ASSERT_EQ(uninstall(), 0) << err.str();
  EXPECT_FALSE(fs::exists(env.env_dir));
}

// The built executable's install on a read-only /opt, in a mount namespace of
// its own: the copy error and exit code 1, nothing thrown.
TEST(InstallProcess, ReadOnlyOptAnswersTheCopyError) {
#ifndef VORLISK_EXE
  GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
  std::string unshare = find_program("unshare", system_program_folders());
  std::string sh = find_program("sh", system_program_folders());
  if (unshare.empty() || sh.empty()) GTEST_SKIP() << "unshare or sh is missing";
  // A tmpfs over /opt (the real one is never touched), with or without an
  // install folder from an earlier install, then made read-only.
  struct Case {
    const char* name;
    const char* prepare;
    std::string said;
  };
  const Case cases[] = {
      {"an earlier install's folder", "mkdir -p /opt/belvane/vorlisk-helper && ",
       "ERROR: copy to /opt/belvane/vorlisk-helper/vorlisk-helper failed: Read-only file system (os error 30)\n"},
      {"no folder yet", "",
       "ERROR: cannot make the install folder /opt/belvane/vorlisk-helper: Read-only file system (os error 30)\n"},
  };
  for (const Case& c : cases) {
    const std::string script = std::string("mount -t tmpfs tmpfs /opt && ") + c.prepare +
                               "mount -o remount,ro /opt || exit 77; exec \"$0\" --install-service";
    auto ran = run_program_captured(unshare, {"--mount", "--propagation", "private", sh, "-c", script, VORLISK_EXE});
    ASSERT_TRUE(ran.ok()) << ran.error();
    if (ran->exit_code == 77 || ran->output.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no mount namespace here: " << ran->output;
    }
    EXPECT_EQ(ran->exit_code, 1) << c.name << ": " << ran->output;
    EXPECT_EQ(ran->output, c.said) << c.name;
  }
#endif
}

TEST(ProgramRun, ArgumentsArriveWhole) {
  std::string printf_path = find_program("printf", system_program_folders());
  ASSERT_FALSE(printf_path.empty());
  auto ran = run_program_captured(printf_path, {"%s|", "a b", "c'd \"e\"; $(x)"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->output, "a b|c'd \"e\"; $(x)|");
  EXPECT_FALSE(run_program_captured("printf", {}).ok()) << "a bare name is never looked up";
  std::string false_path = find_program("false", system_program_folders());
  EXPECT_EQ(run_program_captured(false_path, {})->exit_code, 1);
}

// The machine's platform but for what the elevated install asks of the system:
// the prompt's run and the probes are recorded, the pauses too (never slept).
struct ElevatedScript {
  mutable std::vector<std::string> started;
  int exit_code = 0;
  mutable int probes = 0;
  int succeed_at = 0;  // probe number that succeeds; 0 never
  testing::FakeClock clock;  // the pauses, never slept
  mutable std::vector<std::string> probed;  // the socket paths
  std::optional<std::string> drives;
  std::vector<std::string> missing;  // programs this machine lacks

};

struct ElevatedProcesses final : LinuxProcessControl {
  explicit ElevatedProcesses(const ElevatedScript& s) : script(s) {}
  Result<std::string> executable_path() const override { return std::string("/opt/My Apps/it's/vorlisk"); }
  Result<ProgramOutcome> run_program_inherited(const std::string& program,
                                               const std::vector<std::string>& args) const override {
    script.started.push_back(program);
    script.started.insert(script.started.end(), args.begin(), args.end());
    return ProgramOutcome{script.exit_code, ""};
  }
  std::string find_program(const std::string& name, const std::vector<std::string>& folders) const override {
    if (std::find(script.missing.begin(), script.missing.end(), name) != script.missing.end()) return {};
    return name == "pkexec" ? "/usr/bin/pkexec" : LinuxProcessControl::find_program(name, folders);
  }
  const ElevatedScript& script;
};

struct ElevatedVariables final : LinuxUserEnvironment {
  explicit ElevatedVariables(const ElevatedScript& s) : script(s) {}
  std::optional<std::string> environment_variable(const std::string& name) const override {
    return name == "VORLISK_DRIVES" ? script.drives : std::nullopt;
  }
  const ElevatedScript& script;
};

struct ProbedHelper final : LinuxHelperConnection {
  explicit ProbedHelper(const ElevatedScript& s) : script(s) {}
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) const override {
    script.probed.push_back(endpoint.socket_path);
    if (++script.probes != script.succeed_at) return make_error("Connection refused (os error 111)");
    return std::unique_ptr<ByteStream>(std::make_unique<testing::MemoryStream>(""));
  }
  const ElevatedScript& script;
};

// The script is the first base, made before the seams that read it.
struct Elevated final : ElevatedScript, LinuxPlatform {
  Elevated()
      : LinuxPlatform(PlatformSeams{
            .processes = std::make_shared<ElevatedProcesses>(static_cast<const ElevatedScript&>(*this)),
            .environment = std::make_shared<ElevatedVariables>(static_cast<const ElevatedScript&>(*this)),
            .helper = std::make_shared<ProbedHelper>(static_cast<const ElevatedScript&>(*this))}) {}
  std::vector<int> sleeps_ms() const {
    std::vector<int> ms;
    for (std::chrono::milliseconds d : clock.pauses()) ms.push_back(static_cast<int>(d.count()));
    return ms;
  }

  static ElevatedInstallEnvironment env() {
    ElevatedInstallEnvironment e;
    e.env_program = "/usr/bin/env";
    e.pkexec = "/usr/bin/pkexec";
    return e;
  }
};

TEST(ElevatedInstall, OnePromptThenProbes) {
  Elevated declined;
  declined.exit_code = 126;
  EXPECT_EQ(elevated_helper_install(declined, declined.clock, Elevated::env()).error(), "administrator approval was declined");
  EXPECT_EQ(declined.probes, 0);
  EXPECT_EQ(declined.started,
            (std::vector<std::string>{"/usr/bin/pkexec", "/opt/My Apps/it's/vorlisk", "--install-service"}));

  Elevated late;  // the socket answers at the fourth probe, after three pauses
  late.succeed_at = 4;
  EXPECT_TRUE(elevated_helper_install(late, late.clock, Elevated::env()).ok());
  EXPECT_EQ(late.sleeps_ms(), (std::vector<int>{250, 250, 250}));
  EXPECT_EQ(late.probed, std::vector<std::string>(4, DEFAULT_HELPER_SOCKET)) << "the installed service's socket";

  Elevated never;  // the install itself failed: judged by the probes alone
  never.exit_code = 1;
  EXPECT_EQ(elevated_helper_install(never, never.clock, Elevated::env()).error(),
            "the helper installed but didn't start — check \"systemctl status vorlisk-helper.service\"");
  EXPECT_EQ(never.probes, 20);
  EXPECT_EQ(never.sleeps_ms().size(), 20u);

  Elevated mapped;  // pkexec clears the environment: the drive map goes along as an argument
  mapped.drives = "C=/dev/sdb1,D=/srv/my images/d.ntfs";
  mapped.succeed_at = 1;
  EXPECT_TRUE(elevated_helper_install(mapped, mapped.clock, Elevated::env()).ok());
  EXPECT_EQ(mapped.started,
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "VORLISK_DRIVES=C=/dev/sdb1,D=/srv/my images/d.ntfs",
                                      "/opt/My Apps/it's/vorlisk", "--install-service"}));
}

// The real thing: the built executable installed as a systemd unit, its socket
// answering as root, then removed again. Runs only as root where systemd is the
// init system.
TEST(RealSystemd, InstallServeUninstall) {
  std::string init = read_file_bytes("/proc/1/comm");
  while (!init.empty() && init.back() == '\n') init.pop_back();
  if (init != "systemd") GTEST_SKIP() << "PID 1 is '" << init << "', not systemd: the real install runs only there";
  if (geteuid() != 0) GTEST_SKIP() << "the real install needs root";
#ifndef VORLISK_EXE
  GTEST_SKIP() << "the vorlisk executable is not part of this build";
#else
  // The built executable is the one installed.
  struct RunningVorlisk final : LinuxProcessControl {
    Result<std::string> executable_path() const override { return std::string(VORLISK_EXE); }
  };
  const LinuxPlatform platform(PlatformSeams{.processes = std::make_shared<RunningVorlisk>()});
  std::ostringstream out, err;
  ASSERT_EQ(install_helper_service(out, err, platform), 0) << err.str();
  Result<std::unique_ptr<ByteStream>> stream = make_error("not tried");
  for (int i = 0; i < 240 && !stream; ++i) {  // up to a minute
    stream = connect_helper(HelperEndpoint{DEFAULT_HELPER_SOCKET, 0});
    if (!stream) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(stream.ok()) << stream.error();
  stream = make_error("closed");
  EXPECT_EQ(uninstall_helper_service(out, err, platform), 0) << err.str();
  EXPECT_FALSE(fs::exists(HELPER_INSTALL_DIR));
#endif
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// Without the program that asks for administrator rights, the error says so and
// how to install the helper by hand; nothing is started.
TEST(ElevatedInstall, AMissingPkexecIsNamed) {
  Elevated bare;
  bare.missing = {"pkexec"};
  Status s = elevated_helper_install(bare, bare.clock, ElevatedInstallEnvironment{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "pkexec, which asks for administrator rights, is not installed — install the pkexec package, "
                       "or run \"sudo /opt/My Apps/it's/vorlisk --install-service\" in a terminal");
  EXPECT_TRUE(bare.started.empty());

  Elevated found;  // found in the system's folders when the environment names none
  found.succeed_at = 1;
  EXPECT_TRUE(elevated_helper_install(found, found.clock, ElevatedInstallEnvironment{}).ok());
  ASSERT_FALSE(found.started.empty());
  EXPECT_EQ(found.started.front(), "/usr/bin/pkexec");
}

}  // namespace
}  // namespace vorlisk
