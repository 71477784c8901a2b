// The shell's own commands through the dispatcher: the exclude list with its
// re-marking of the indexes, the keeper rules in the settings file, and the
// platform and volume queries.
#include "support/drive_map.h"
#include "shell/commands/shell_commands.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/app_fixture.h"
#include "support/child_process.h"
#include "support/command_fixture.h"
#include "app/dispatcher.h"
#include "query/query_state.h"
#include "platform/helper_socket.h"
#include "platform/volume.h"
#include "common/version.h"
#include "settings/settings_store.h"

namespace vorlisk {
namespace {

using testing::Entry;
using testing::TempDataDir;
namespace fs = std::filesystem;

// Runs the shell commands through the dispatcher on an application with a temporary data folder
// and an elevated test platform. The tests look for a command's effect in its reply, in the shared
// state (index marks and current search hits) and in settings.json. A hit planted beforehand shows
// whether a command cleared the results. The full-disk test at the end goes without the fixture:
// it calls the settings command directly on its own store, in a child process with a tiny file
// system.
class ShellCommands : public ::testing::Test {
 protected:
  CommandReply call(std::string_view name, const char* payload = "{}") {
    return invoke_command(app_, table_, "main", name, *CommandArgs::parse(payload));
  }
  std::string settings_file() const { return data_.data_dir() + "/settings.json"; }
  // Must stay declared before app_: members are built in order of declaration, and elevated()
  // reads data_ while app_ is being initialised.
  TempDataDir data_;
  AppOptions elevated() const {
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->elevated = true;
    platform->data_dir = data_.data_dir();
    AppOptions options;
    options.platform = std::move(platform);
    return options;
  }
  AppHandle app_ = AppHandle::create(elevated());
  CommandTable table_ = testing::table_with({register_shell_commands});
};

TEST_F(ShellCommands, AddExcludeNormalisesAndMarksTheIndex) {
  {
    auto volumes = app_.state().volumes.lock();
    // Each row holds a record number, its parent's number and a name, so this is C:\Users with the
    // file keep.txt and the folder Build, which holds out.o.
    volumes->emplace(1, testing::make_index("C:", {{100, ROOT_FRN, "Users", true},
                                                   {101, 100, "Build", true},
                                                   {102, 101, "out.o"},
                                                   {103, 100, "keep.txt"}}));
    // Planted so that the test can see the results being cleared when the exclude list changes.
    app_.state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{1, 0});
  }
  auto added = call("add_exclude", R"({"term":"  C:\\USERS\\Build\\ "})");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, R"(["c:\\users\\build"])");
  {
    auto volumes = app_.state().volumes.lock();
    const VolumeIndex& index = volumes->at(1);
    // The folder is marked together with what lies beneath it: 102 is reached through its parent
    // 101, while 103 hangs from 100 and stays.
    EXPECT_TRUE(index.find(101)->excluded);
    EXPECT_TRUE(index.find(102)->excluded);
    EXPECT_FALSE(index.find(103)->excluded);
    EXPECT_TRUE(app_.state().areas.get<QueryState>().results.lock()->hits.empty());
  }
  // The same folder again, in another case and with a trailing separator.
  app_.state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{1, 0});
  // For a drive path "/" counts as a trailing separator too, so this comes down to the stored
  // entry and no second one is added.
  EXPECT_EQ(*call("add_exclude", R"({"term":"c:\\Users\\BUILD/"})"), R"(["c:\\users\\build"])");
  EXPECT_EQ(app_.state().areas.get<QueryState>().results.lock()->hits.size(), 1u)
      << "an unchanged list leaves the results";

  // Nothing is left of these once separators and blanks are stripped, so they are refused; an
  // empty exclude would name no folder.
  const char* empties[] = {R"({"term":"\\"})", R"({"term":"/"})", R"({"term":" \t "})"};
  for (const char* payload : empties) {
    auto reply = call("add_exclude", payload);
    ASSERT_FALSE(reply) << payload;
    EXPECT_EQ(reply.error(), "empty exclude");
  }
  // A Windows path is stored in its full lower case; a POSIX path, whose names
  // are bytes, keeps its case and only loses its trailing "/".
  EXPECT_EQ(*call("add_exclude", R"({"term":"D:\\ÄRCHIV\\"})"), R"(["c:\\users\\build","d:\\ärchiv"])");
  EXPECT_EQ(*call("add_exclude", R"({"term":"/srv/ÄRCHIV/"})"),
            R"(["c:\\users\\build","d:\\ärchiv","/srv/ÄRCHIV"])");
}

// An exclude names a folder: a NUL, which no path can hold, is refused and
// stores nothing.
TEST_F(ShellCommands, AddExcludeRefusesANul) {
  for (const char* payload : {R"({"term":"/srv/a\u0000b"})", R"({"term":"\u0000"})", R"({"term":"C:\\x\u0000"})"}) {
    auto reply = call("add_exclude", payload);
    ASSERT_FALSE(reply) << payload;
    EXPECT_EQ(reply.error(), "a path holds a NUL character") << payload;
  }
  EXPECT_EQ(*call("list_excludes"), "[]");
}

TEST_F(ShellCommands, RemoveExcludeMatchesExactlyAndAlwaysApplies) {
  ASSERT_TRUE(call("add_exclude", R"({"term":"/srv/cache"})"));
  app_.state().areas.get<QueryState>().results.lock()->hits.push_back(Hit{1, 0});
  // Deleted so that finding it again proves a write.
  fs::remove(settings_file());
  // The trailing slash is stripped here as well, but the case of a POSIX path counts: "/SRV/cache"
  // is not "/srv/cache", and the list comes back unchanged.
  EXPECT_EQ(*call("remove_exclude", R"({"term":"/SRV/cache/"})"), R"(["/srv/cache"])");
  // Unlike an add that changes nothing, a removal without a match still clears the results.
  EXPECT_TRUE(app_.state().areas.get<QueryState>().results.lock()->hits.empty());
  EXPECT_TRUE(fs::exists(settings_file())) << "the file is rewritten even when nothing matched";
  EXPECT_EQ(*call("remove_exclude", R"({"term":"/srv/cache"})"), "[]");
  EXPECT_EQ(*call("list_excludes"), "[]");
}

TEST_F(ShellCommands, KeeperRulesAreStoredAsSent) {
  // The reply is a pair, the priority list and then the tiebreak; both are empty before anything
  // is set.
  EXPECT_EQ(*call("get_keeper_rules"), R"([[],""])");
  // The tiebreak is kept without being compared with a list of known names, and each call replaces
  // both values.
  EXPECT_EQ(*call("set_keeper_rules", R"({"priority":[],"tiebreak":"whatever"})"), "null");
  EXPECT_EQ(*call("get_keeper_rules"), R"([[],"whatever"])");
  ASSERT_EQ(*call("set_keeper_rules", R"({"priority":["D:\\Games","C:"],"tiebreak":""})"), "null");
  EXPECT_EQ(*call("get_keeper_rules"), R"([["D:\\Games","C:"],""])");
  std::ifstream in(settings_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file's exact text: two blanks of indent, a fixed key order and no newline at the end. The
  // single backslash of D:\Games is doubled by JSON and once more by this literal.
  EXPECT_EQ(text,
            "{\n  \"excludes\": [],\n  \"keeper_priority\": [\n    \"D:\\\\Games\",\n    \"C:\"\n  ],\n"
            "  \"keeper_tiebreak\": \"\"\n}");
}

TEST_F(ShellCommands, PlatformQueries) {
  EXPECT_EQ(*call("platform_info"), R"({"sep":"/","os":"linux","version":")" + std::string(VORLISK_VERSION) +
                                        R"(","trash":"Trash","file_manager":"Files",)"
                                        R"("keys":{"ctrl":"Ctrl","alt":"Alt","shift":"Shift","super":"Super"}})");
  EXPECT_EQ(*call("is_elevated"), "true");
  EXPECT_EQ(*call("full_disk_access"), "true");
  EXPECT_EQ(*call("open_fda_settings"), "null");

  fs::path dir = data_.path();
  fs::create_directories(dir / "empty");
  std::string payload = R"({"roots":[")" + dir.string() + R"(","", ")" + (dir / "missing").string() + R"(",")" +
                        (dir / "empty").string() + R"("]})";
  // Only the empty root and the missing folder come back. A folder that exists counts as online
  // even with nothing in it.
  EXPECT_EQ(*call("cloud_offline", payload.c_str()), R"(["",")" + (dir / "missing").string() + R"("])");
  // A relative root would be looked for in the working folder: it names no location.
  const fs::path was = fs::current_path();
  // On Linux this is an ordinary folder name. With it, all three relative roots exist in the
  // working folder, so their being reported shows that they are never looked up there.
  fs::create_directories(dir / "C:\\");
  fs::current_path(dir);
  const std::string relative = R"({"roots":["empty","./empty","C:\\"]})";
  EXPECT_EQ(*call("cloud_offline", relative.c_str()), R"(["empty","./empty","C:\\"])");
  // The working folder belongs to the whole process, so later tests would otherwise run in this
  // one.
  fs::current_path(was);
}

TEST_F(ShellCommands, ListVolumesPutsMappedDrivesFirst) {
  std::string image = data_.path() + "/c.ntfs";
  {
    std::string boot(512, '\0');
    // The eight bytes at offset 3 of a boot sector name its file system; with the rest left zero,
    // they are enough for the row to say NTFS.
    boot.replace(3, 8, "NTFS    ");
    std::ofstream(image, std::ios::binary) << boot;
  }
  // D comes first and c is in lower case, yet the reply must list C: before D:, both in capitals.
  // D's image does not exist, and its row stays with an empty file system.
  testing::set_drive_map("D=" + data_.path() + "/absent.img,c=" + image);
  std::string reply = *call("list_volumes");
  // The map outlives the call that set it, so it is cleared before the checks.
  testing::set_drive_map(std::nullopt);
  const std::string c_row =
      R"({"root":"C:","label":"C:","fs":"NTFS","ntfs":true,"remote":false,"unc":null,"capacity":null,"free":null,"used":null})";
  const std::string d_row =
      R"({"root":"D:","label":"D:","fs":"","ntfs":false,"remote":false,"unc":null,"capacity":null,"free":null,"used":null})";
  // Only the start is compared, because the machine's own volumes follow the mapped drives.
  EXPECT_EQ(reply.rfind("[" + c_row + "," + d_row, 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"root":"/","label":"/")"), std::string::npos) << reply;
}


TEST_F(ShellCommands, HelperRunningOnlyWhileSomethingListens) {
  fs::create_directories(data_.data_dir());
  const std::string socket = data_.data_dir() + "/helper.sock";
  setenv("VORLISK_HELPER_SOCKET", socket.c_str(), 1);
  // Something existing at the path is not enough: the answer must come from a listener.
  std::ofstream(socket) << "not a socket";
  ASSERT_TRUE(fs::is_regular_file(socket));
  EXPECT_EQ(*call("helper_running"), "false") << "a file at the socket path";
  // The path has to be free before a socket can be bound there.
  fs::remove(socket);
  {
    // Held in its own block so that leaving it ends the listening, which the last check relies on.
    Result<HelperListener> helper = HelperListener::listen(socket);
    ASSERT_TRUE(helper.ok()) << helper.error();
    EXPECT_EQ(*call("helper_running"), "true");
  }
  EXPECT_EQ(*call("helper_running"), "false") << "the helper has gone";
  unsetenv("VORLISK_HELPER_SOCKET");
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// A settings folder on a tmpfs of 64 KiB in a mount namespace of a child
// process, filled to the last block: the change answers the save's error, no
// temporary file stays behind to keep the disk full, the change holds in
// memory, and once there is room again the next change is saved.
TEST(SettingsOnAFullDisk, ChangeAnswersTheErrorAndLeavesNoTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir dir;
  const std::string data = dir.file("data");
  fs::create_directories(data);
  // Setting ANSWERED_OK back to 1 numbers the failures 1 to 5, so each code is also its place in
  // meaning[]; 77 stays outside that range.
  enum : int { OK, NO_NAMESPACE = 77, ANSWERED_OK = 1, WRONG_ERROR, TEMP_LEFT, NOT_IN_MEMORY, NOT_SAVED_LATER };
  // The child reports through its return value, since a failed assertion there would not be
  // counted in the parent.
  int outcome = testing::run_in_child([&]() -> int {
    // The order matters: first a mount table of its own, then private propagation for the whole
    // tree, so that the tmpfs mounted last does not show up outside the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return NO_NAMESPACE;
    }
    {
      std::ofstream filler(data + "/filler", std::ios::binary);
      std::string block(4096, 'x');
      // Flushes each 4096-byte block so that a full disk shows in the loop and not later in a
      // buffer. A 64 KiB tmpfs takes sixteen at most.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    SettingsStore store([data]() -> std::optional<std::string> { return data; });
    Result<std::string> reply =
        cmd_set_keeper_rules(store, *CommandArgs::parse(R"({"priority":["D:\\Games"],"tiebreak":"oldest"})"));
    if (reply.ok()) return ANSWERED_OK;
    if (reply.error() != "settings not saved: No space left on device (os error 28) — the change lasts until "
                         "Vorlisk quits") {
      std::fprintf(stderr, "reply: %s\n", reply.error().c_str());
      return WRONG_ERROR;
    }
    if (fs::exists(data + "/settings.json.tmp")) return TEMP_LEFT;
    if (store.read().keeper_tiebreak != "oldest") return NOT_IN_MEMORY;
    // Deleting the filler gives the blocks back; the same store must then save without being
    // rebuilt.
    fs::remove(data + "/filler");
    reply = cmd_set_keeper_rules(store, *CommandArgs::parse(R"({"priority":[],"tiebreak":"newest"})"));
    if (!reply.ok() || !fs::exists(data + "/settings.json") || fs::exists(data + "/settings.json.tmp")) {
      return NOT_SAVED_LATER;
    }
    return OK;
  });
  // Has to come before the range checks, which 77 would fail.
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
  const char* meaning[] = {"ok", "the change answered ok", "another error text", "the .tmp file stayed",
                           "the change was lost in memory", "the next change was not saved"};
  ASSERT_GE(outcome, 0) << "the child hung or crashed";
  // Keeps the index into meaning[] within its six entries.
  ASSERT_LE(outcome, NOT_SAVED_LATER);
  EXPECT_EQ(outcome, OK) << meaning[outcome];
}

}  // namespace
}  // namespace vorlisk
