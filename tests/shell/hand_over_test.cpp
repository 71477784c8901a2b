// The hand-over: the exit handler's cache saves and log lines, the relaunch
// commands through a recording launcher, and the commands without a desktop.
#include "shell/hand_over.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/app_fixture.h"
#include "app/cache_store.h"
#include "shell/commands/desktop_commands.h"
#include "shell/desktop_context.h"
#include "support/command_fixture.h"

namespace vorlisk {
namespace {

std::vector<std::string> log_texts(const std::string& data_dir) {
  std::ifstream in(data_dir + "/updater.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    size_t text = line.find("] ");
    out.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  return out;
}

TEST(SaveCachesOnExit, SavesEveryIndexOnBothRunEvents) {
  testing::TempDataDir tmp;
  AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, tmp.data_dir());
  {
    auto volumes = app.state().volumes.lock();
    volumes->emplace(1, testing::make_index("/srv/a"));
    volumes->emplace(2, testing::make_index("/srv/b"));
  }
  save_caches_on_exit(app, RunEvent::ExitRequested);
  save_caches_on_exit(app, RunEvent::Exit);
  for (const char* root : {"/srv/a", "/srv/b"}) {
    auto path = index_cache_path(tmp.data_dir(), root);
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::exists(*path)) << root;
  }
  auto lines = log_texts(tmp.data_dir());
  ASSERT_EQ(lines.size(), 6u);
  for (size_t round = 0; round < 2; ++round) {
    EXPECT_EQ(lines[round * 3], "handshake: shutdown marked (mutex held until process death)");
    EXPECT_EQ(lines[round * 3 + 1], "exit: saving index caches");
    EXPECT_EQ(lines[round * 3 + 2].rfind("exit: caches saved in ", 0), 0u);
    EXPECT_NE(lines[round * 3 + 2].find(" ms; goodbye"), std::string::npos);
  }
}

TEST(SaveCachesOnExit, AFailedSaveIsReportedAndTheOthersAreSaved) {
  testing::TempDataDir tmp;
  AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, tmp.data_dir());
  {
    auto volumes = app.state().volumes.lock();
    volumes->emplace(1, testing::make_index("/srv/a"));
  }
  // The cache folder is a file: every save fails.
  std::filesystem::create_directories(tmp.data_dir());
  std::ofstream(tmp.cache_dir()) << "in the way";
  std::string err = testing::capture_stderr([&] { save_caches_on_exit(app, RunEvent::Exit); });
  EXPECT_EQ(err.rfind("[/srv/a] cache save failed: ", 0), 0u) << err;
  auto lines = log_texts(tmp.data_dir());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("exit: [/srv/a] cache save FAILED: ", 0), 0u);
}

struct Launches {
  std::vector<std::vector<std::string>> started;
  int exits = 0;
  Result<std::string> path = std::string("/opt/it's here/vorlisk");
  Status spawn_result;
  std::optional<std::string> data_dir;
  Relauncher relauncher() {
    Relauncher r;
    r.executable_path = [this] { return path; };
    r.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      started.push_back(all);
      return spawn_result;
    };
    r.request_exit = [this] { ++exits; };
    r.pid = 4242;
    r.data_dir = data_dir;
    return r;
  }
};

TEST(Relaunch, RestartAndElevatedRelaunchPassTheirArgumentsIntact) {
  testing::TempDataDir tmp;
  Launches l;
  l.data_dir = tmp.data_dir();
  auto restarted = restart_app(l.relauncher());
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, "null");
  auto elevated = relaunch_elevated(l.relauncher());
  ASSERT_TRUE(elevated);
  using Args = std::vector<std::string>;
  EXPECT_EQ(l.started, (std::vector<Args>{{"/opt/it's here/vorlisk", "--restart-wait", "4242"},
                                          {"pkexec", "/opt/it's here/vorlisk", "--restart-wait", "4242"}}));
  EXPECT_EQ(l.exits, 2);
  EXPECT_EQ(log_texts(tmp.data_dir()), (Args{"restart_app: spawning successor with --restart-wait"}));
}

TEST(Relaunch, FailuresLeaveTheInstanceRunning) {
  Launches l;
  l.spawn_result = make_error("No such file or directory (os error 2)");
  for (auto* fn : {&restart_app, &relaunch_elevated}) {
    auto r = fn(l.relauncher());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not relaunch: No such file or directory (os error 2)");
  }
  l.path = make_error("Permission denied (os error 13)");
  auto r = restart_app(l.relauncher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(l.exits, 0);
}

TEST(DesktopCommands, WithoutADesktop) {
  set_desktop_context(nullptr);
  CommandTable table = testing::table_with({register_desktop_commands});
  EXPECT_TRUE(table.problems().empty());
  AppHandle app = testing::make_app();
  EXPECT_EQ(*invoke_command(app, table, "spotlight", "hide_spotlight", CommandArgs()), "null");
  for (const char* name : {"restart_app", "relaunch_elevated"}) {
    auto reply = invoke_command(app, table, "main", name, CommandArgs());
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "could not relaunch: the desktop application is not running");
  }
}

}  // namespace
}  // namespace vorlisk
