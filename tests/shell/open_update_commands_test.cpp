// open_path, reveal_path, check_update and install_update through the
// dispatcher, on an application whose process starter, file manager, feed
// addresses, key and hand-over are injected: argument errors, the replies, the
// application log, and the cache saves on disk before the shutdown is marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/cache_store.h"
#include "app/runtime.h"
#include "codec/base64.h"
#include "platform/instance_lock.h"
#include "shell/hand_over.h"
#include "shell/commands/shell_commands.h"
#include "app/dispatcher.h"
#include "support/app_fixture.h"
#include "support/command_fixture.h"
#include "support/loopback_http.h"
#include "support/minisign_tool.h"
#include "support/recording_starter.h"

namespace vorlisk {
namespace {

using namespace vorlisk::testing;
namespace fs = std::filesystem;

// Sends the open, reveal and update commands through the dispatcher to an application built by
// make(), whose outside effects land in the fixture. The hooks append to events_, the doubles
// record starts and reveals, and log_texts() reads back the updater log. A loopback server plays
// both the feed and the package host, so a test serves its answers before it calls a command. The
// mark hook also counts the cache files present at that moment, which lets the tests check order
// as well as outcome.
class OpenUpdateCommands : public ::testing::Test {
 protected:
  AppHandle make(std::function<void(AppOptions&)> more = {}) {
    auto platform = std::make_shared<TestPlatform>();
    // The platform gets the addresses of the fixture's own doubles, so the application must not
    // outlive the fixture; each test keeps its AppHandle as a local.
    platform->starter = &starter_;
    platform->manager = &file_manager_;
    platform->data_dir = data_.data_dir();
    AppOptions options;
    options.platform = std::move(platform);
    // The doubled braces are placeholders filled in from the running system; the tests serve the
    // result as latest-linux-x86_64.json.
    options.update_endpoints = {server_.base_url() + "/updates/latest-{{target}}-{{arch}}.json"};
    options.mark_shutdown = [this] {
      events_.push_back("mark");
      // Starts again from 0 at each mark, so a second mark does not add to the first count.
      caches_at_mark_ = 0;
      for (const char* root : {"/data", "/srv"})
        if (auto path = index_cache_path(data_.data_dir(), root); path && fs::exists(*path)) ++caches_at_mark_;
    };
    options.restart_app = [this] { events_.push_back("restart"); };
    options.exit_for_installer = [this] { events_.push_back("exit"); };
    // Runs after the defaults are set, so a test can replace any of them, as the desktop test does
    // with the hand-over hooks.
    if (more) more(options);
    return AppHandle::create(std::move(options));
  }
  CommandReply call(const AppHandle& app, std::string_view name, const char* payload = "{}") {
    // The parse result is dereferenced at once, so the payload must be valid JSON; wrong fields
    // inside it are the command's to refuse.
    return invoke_command(app, table_, "main", name, *CommandArgs::parse(payload));
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> texts;
    std::ifstream in(data_.data_dir() + "/updater.log");
    // Keeps what follows the first "] " of a line, so the tests compare messages without the
    // bracketed part in front.
    for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
  }

  TempDataDir data_;
  LoopbackHttpServer server_;
  RecordingStarter starter_;
  RecordingFileManager file_manager_;
  std::vector<std::string> events_;
  // Stays at -1 until the mark hook runs, which tells "never marked" from "marked with no cache on
  // disk".
  int caches_at_mark_ = -1;
  CommandTable table_ = table_with({register_shell_commands});
};

TEST_F(OpenUpdateCommands, OpenAndRevealThroughTheApplicationsStarter) {
  AppHandle app = make();
  auto opened = call(app, "open_path", R"({"path":"/home/ann/My Files"})");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "null");
  file_manager_.fail_with = "no file manager";
  auto revealed = call(app, "reveal_path", R"({"path":"/home/ann/a.txt"})");
  ASSERT_TRUE(revealed) << revealed.error();
  EXPECT_EQ(*revealed, "null");
  // Two starts from two commands: the open itself, and the parent folder after the file manager
  // refused the reveal.
  EXPECT_EQ(starter_.started, (std::vector<StartedProcess>{{"xdg-open", {"/home/ann/My Files"}},
                                                           {"xdg-open", {"/home/ann"}}}));
  EXPECT_EQ(file_manager_.calls, std::vector<std::vector<std::string>>{{"file:///home/ann/a.txt"}});

  // The path is missing, null or a number, and none of these is taken as text.
  for (const char* bad : {"{}", R"({"path":null})", R"({"path":7})"}) {
    EXPECT_FALSE(call(app, "open_path", bad)) << bad;
    EXPECT_FALSE(call(app, "reveal_path", bad)) << bad;
  }
  EXPECT_EQ(starter_.started.size(), 2u) << "an argument error starts nothing";
  // A path that is not absolute would be taken from the working folder (or,
  // starting with "-", as an option of the opener): refused.
  for (const char* relative : {"notes.txt", "../x", "-x", "", "C:"}) {
    // Built with the JSON library so that the value is escaped properly. "C:" belongs in the list
    // because a drive without a separator means its current folder.
    const std::string payload = nlohmann::json{{"path", relative}}.dump();
    const CommandReply opened = call(app, "open_path", payload.c_str());
    ASSERT_FALSE(opened) << relative;
    // The path is quoted back as sent. For the empty string that leaves two blanks in a row:
    // "could not open:  is not an absolute path".
    EXPECT_EQ(opened.error(), std::string("could not open: ") + relative + " is not an absolute path");
    const CommandReply revealed = call(app, "reveal_path", payload.c_str());
    ASSERT_FALSE(revealed) << relative;
    EXPECT_EQ(revealed.error(), std::string("could not open Files: ") + relative + " is not an absolute path");
  }
  EXPECT_EQ(starter_.started.size(), 2u) << "a relative path starts nothing";
  // Still the one call from the accepted reveal; a relative path is refused before the file
  // manager is asked.
  EXPECT_EQ(file_manager_.calls.size(), 1u);

  starter_.fail_with = "No such file or directory (os error 2)";
  EXPECT_EQ(call(app, "open_path", R"({"path":"/x"})").error(), "could not open: No such file or directory (os error 2)");
  // The file manager double has been refusing since the start of the test, so this goes to the
  // opener, and its error appears under the reveal's own prefix.
  EXPECT_EQ(call(app, "reveal_path", R"({"path":"/x/y"})").error(),
            "could not open Files: No such file or directory (os error 2)");
}

TEST_F(OpenUpdateCommands, CheckUpdateRepliesAndLogs) {
  // The signature "s" is no real one and the check still succeeds: a check reports the version
  // without verifying a package.
  server_.serve("/updates/latest-linux-x86_64.json",
                {200, R"({"version":"2.0.0","notes":"n","url":"https://x/p","signature":"s"})"});
  // The key setting is the two-line minisign public key text, base64-encoded as a whole.
  AppHandle app = make([](AppOptions& o) { o.update_pubkey = base64_encode(
      "untrusted comment: k\nRWTfXQ4TSP0iMgcs43m4C5G/dhO91nAdYleB1P10W5QFpQBCQfAQcnSo\n"); });
  auto reply = call(app, "check_update");
  ASSERT_TRUE(reply) << reply.error();
  // The feed has no date, so the reply says null instead of leaving the field out.
  EXPECT_EQ(*reply, R"({"version":"2.0.0","current":"0.9.31","notes":"n","date":null})");
  EXPECT_EQ(log_texts(), std::vector<std::string>{"check: v2.0.0 available (running v0.9.31)"});
}

TEST_F(OpenUpdateCommands, InstallSavesEveryCacheBeforeTheShutdownMark) {
  if (!minisign_available()) GTEST_SKIP() << "the minisign tool is not installed";
  TempDir keys_dir;
  MinisignKeys keys = make_minisign_keys(keys_dir.path(), "k");
  const std::string package = "#!/bin/sh\nexit 0\n";
  // The signature covers the exact package bytes served below, so changing one without the other
  // makes the install fail.
  const std::string signature = base64_encode(minisign_sign(keys, keys_dir.path(), package, false));
  server_.serve("/pkg", {200, package, "application/octet-stream"});
  server_.serve("/updates/latest-linux-x86_64.json",
                {200, R"({"version":"1.0.0","url":")" + server_.base_url() + R"(/pkg","signature":")" + signature + R"("})"});
  AppHandle app = make([&](AppOptions& o) { o.update_pubkey = keys.setting(); });
  {
    // The guard lives in its own block because the install needs the same volumes to save them; it
    // must be released before the command runs.
    auto volumes = app.state().volumes.lock();
    volumes->emplace(1, make_index("/data"));
    volumes->emplace(2, make_index("/srv"));
  }
  auto reply = call(app, "install_update");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(caches_at_mark_, 2) << "both caches were on disk when the shutdown was marked";
  // The exit hook only records here, so the command runs on past it, takes the mark a second time
  // and asks for the restart.
  EXPECT_EQ(events_, (std::vector<std::string>{"mark", "exit", "mark", "restart"}));
  ASSERT_EQ(starter_.started.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(starter_.started[0].program).parent_path()))
      << "the package and its folder are removed once the installer started";

  const auto log = log_texts();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "install: re-checking feed");
  EXPECT_EQ(log[1], "install: downloading v1.0.0 (current v0.9.31)");
  EXPECT_EQ(log[2], "install: download complete - saving caches before installer runs");
  // The time taken varies, so only the start of the line is compared.
  EXPECT_EQ(log[3].rfind("install: caches saved in ", 0), 0u) << log[3];
  EXPECT_EQ(log[4], "install: download_and_install returned - restarting ourselves");
}

// The desktop role's hooks: the install takes the real shutdown mark, so a
// start during the install waits for this process.
TEST_F(OpenUpdateCommands, InstallInTheDesktopHoldsTheShutdownMark) {
  if (!minisign_available()) GTEST_SKIP() << "the minisign tool is not installed";
  TempDir runtime, keys_dir;
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  // Set before the application is built and the mark's path is asked for, and put back at the end
  // of the test.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  MinisignKeys keys = make_minisign_keys(keys_dir.path(), "k");
  const std::string package = "#!/bin/sh\nexit 0\n";
  server_.serve("/pkg", {200, package, "application/octet-stream"});
  server_.serve("/updates/latest-linux-x86_64.json",
                {200, R"({"version":"1.0.0","url":")" + server_.base_url() + R"(/pkg","signature":")" +
                          base64_encode(minisign_sign(keys, keys_dir.path(), package, false)) + R"("})"});
  AppHandle app = make([&](AppOptions& o) {
    o.update_pubkey = keys.setting();
    // Called from make()'s last step, so it replaces the recording hooks. That is why no "mark"
    // appears in events_ below, while "exit" still comes from the fixture's recorder.
    set_desktop_hand_over(o, data_.data_dir(), [this] { events_.push_back("restart"); });
  });
  const auto mark = shutdown_mark_path();
  ASSERT_TRUE(mark);
  EXPECT_FALSE(shutdown_mark_present(*mark));
  auto reply = call(app, "install_update");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(events_, (std::vector<std::string>{"exit", "restart"}));
  EXPECT_TRUE(shutdown_mark_present(*mark));
  // This process still holds the mark, so the wait runs to its limit of 300 ms and reports at
  // least that much.
  auto waited = wait_for_shutdown_mark(*mark, std::chrono::milliseconds(300));
  ASSERT_TRUE(waited) << "a second start waits";
  EXPECT_GE(waited->count(), 300);
  const auto log = log_texts();
  // Five lines as in the plain install, plus one for each of the two marks, at 3 and 6.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[3], "handshake: shutdown marked (mutex held until process death)");
  EXPECT_EQ(log[6], "handshake: shutdown marked (mutex held until process death)");
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(OpenUpdateCommands, CacheThatCannotBeSavedIsLoggedAndTheInstallGoesOn) {
  if (!minisign_available()) GTEST_SKIP() << "the minisign tool is not installed";
  TempDir keys_dir;
  MinisignKeys keys = make_minisign_keys(keys_dir.path(), "k");
  // The served bytes differ from the signed "original", so the refusal comes after the download,
  // when the caches have been tried and the mark is taken.
  server_.serve("/pkg", {200, "tampered", "application/octet-stream"});
  server_.serve("/updates/latest-linux-x86_64.json",
                {200, R"({"version":"1.0.0","url":")" + server_.base_url() + R"(/pkg","signature":")" +
                          base64_encode(minisign_sign(keys, keys_dir.path(), "original", false)) + R"("})"});
  AppHandle app = make([&](AppOptions& o) { o.update_pubkey = keys.setting(); });
  app.state().volumes.lock()->emplace(1, make_index("/data"));
  fs::create_directories(data_.data_dir());
  // A plain file at the folder's path makes the save fail even for root, whom permission bits
  // would not stop. The data folder has to exist first, or this file could not be created.
  std::ofstream(data_.cache_dir()) << "a file where the cache folder belongs";

  auto reply = call(app, "install_update");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The signature verification failed");
  // Neither "exit" nor "restart" follows, as the installer was never started.
  EXPECT_EQ(events_, std::vector<std::string>{"mark"}) << "the mark stays taken after a refused package";
  EXPECT_TRUE(starter_.started.empty());
  const auto log = log_texts();
  // One line more than a good install: the failed save has its own at 3, and the install still
  // goes on to verify the package.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3].rfind("install: [/data] cache save FAILED: ", 0), 0u) << log[3];
  EXPECT_EQ(log[5], "install: download/install failed: The signature verification failed");
}

}  // namespace
}  // namespace vorlisk
