// The dispatcher: command names, run modes, and the argument rules that every
// command's reading shares, as one table of calls and their replies.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "main/program_commands.h"
#include "support/app_fixture.h"
#include "support/recording_starter.h"
#include "settings/settings_store.h"

namespace vorlisk {
namespace {

using testing::TempDataDir;

struct Call {
  const char* name;
  const char* command;
  const char* payload;  // JSON text; nullptr for a raw-bytes payload
  bool ok;
  std::string reply;    // the whole reply text or error text
};

TEST(Dispatcher, ArgumentRulesAndNames) {
  TempDataDir data;
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->data_dir = data.data_dir();
  AppOptions options;
  options.platform = std::move(platform);
  AppHandle app = AppHandle::create(std::move(options));
  const Call calls[] = {
      {"integer accepted", "forget_volume", R"({"vol":7})", false, "volume not found"},
      {"fraction refused", "forget_volume", R"({"vol":1.0})", false,
       "invalid args `vol` for command `forget_volume`: invalid type: floating point `1.0`, expected u32"},
      {"exponent refused", "forget_volume", R"({"vol":1e3})", false,
       "invalid args `vol` for command `forget_volume`: invalid type: floating point `1000.0`, expected u32"},
      {"negative refused", "forget_volume", R"({"vol":-1})", false,
       "invalid args `vol` for command `forget_volume`: invalid value: integer `-1`, expected u32"},
      {"past u32", "forget_volume", R"({"vol":4294967296})", false,
       "invalid args `vol` for command `forget_volume`: invalid value: integer `4294967296`, expected u32"},
      {"past u64", "forget_volume", R"({"vol":18446744073709551616})", false,
       "invalid args `vol` for command `forget_volume`: invalid type: floating point `1.8446744073709552e+19`, "
       "expected u32"},
      {"null for required", "forget_volume", R"({"vol":null})", false,
       "invalid args `vol` for command `forget_volume`: invalid type: null, expected u32"},
      {"string for number", "forget_volume", R"({"vol":"1"})", false,
       "invalid args `vol` for command `forget_volume`: invalid type: string \"1\", expected u32"},
      {"missing key", "forget_volume", R"({"volume":1})", false, "command forget_volume missing required key vol"},
      {"payload not an object", "forget_volume", "[1]", false, "command forget_volume missing required key vol"},
      {"raw bytes with keys", "forget_volume", nullptr, false,
       "invalid args `vol` for command `forget_volume`: expected a value for key vol but the call used a bytes "
       "payload"},
      {"raw bytes without keys", "list_indexed", nullptr, true, "[]"},
      {"extra keys ignored", "list_indexed", R"({"x":1})", true, "[]"},
      {"list of texts", "cloud_offline", R"({"roots":[]})", true, "[]"},
      {"list element wrong", "cloud_offline", R"({"roots":["/",3]})", false,
       "invalid args `roots` for command `cloud_offline`: invalid type: integer `3`, expected a string"},
      {"not a list", "cloud_offline", R"({"roots":"/"})", false,
       "invalid args `roots` for command `cloud_offline`: invalid type: string \"/\", expected a sequence"},
      {"first failing argument ends the call", "set_keeper_rules", R"({"priority":5})", false,
       "invalid args `priority` for command `set_keeper_rules`: invalid type: integer `5`, expected a sequence"},
      {"second argument missing", "set_keeper_rules", R"({"priority":[]})", false,
       "command set_keeper_rules missing required key tiebreak"},
      {"bool wrong", "search", R"({"query":"x","includeSystem":1})", false,
       "invalid args `includeSystem` for command `search`: invalid type: integer `1`, expected a boolean"},
      {"two-letter character", "scan_drive", R"({"drive":"CD"})", false,
       "invalid args `drive` for command `scan_drive`: invalid value: string \"CD\", expected a character"},
      {"empty character", "scan_drive", R"({"drive":""})", false,
       "invalid args `drive` for command `scan_drive`: invalid value: string \"\", expected a character"},
      {"capital letter", "Search", "{}", false, "command Search not found"},
      {"trailing blank", "search ", "{}", false, "command search  not found"},
      {"no such command", "format_disk", "{}", false, "command format_disk not found"},
  };
  for (const auto& c : calls) {
    CommandArgs args = c.payload ? *CommandArgs::parse(c.payload) : CommandArgs::raw_bytes();
    CommandReply reply = invoke_command(app, program_commands(), "main", c.command, std::move(args));
    ASSERT_EQ(reply.ok(), c.ok) << c.name << ": " << (reply.ok() ? *reply : reply.error());
    EXPECT_EQ(reply.ok() ? *reply : reply.error(), c.reply) << c.name;
  }
}

// A path argument holding a NUL names nothing the system could see (it would
// stop at the NUL, at another item): every command refuses it before any work.
TEST(Dispatcher, PathArgumentsRefuseNul) {
  TempDataDir data;
  std::filesystem::create_directories(data.path() + "/tree/sub");
  std::ofstream(data.path() + "/tree/sub/f.txt") << "f";
  testing::RecordingStarter starter;
  testing::RecordingFileManager file_manager;
  auto platform = std::make_shared<testing::TestPlatform>();
  platform->data_dir = data.data_dir();
  platform->sink = std::make_shared<testing::RecordingLineSink>();
  platform->starter = &starter;
  platform->manager = &file_manager;
  AppOptions options;
  options.platform = std::move(platform);
  AppHandle app = AppHandle::create(std::move(options));
  const std::string tree = std::filesystem::canonical(data.path() + "/tree").string();
  ASSERT_TRUE(invoke_command(app, program_commands(), "main", "scan_path",
                             *CommandArgs::parse(nlohmann::json{{"path", tree}}.dump()))
                  .ok());
  // The part before the NUL names a real folder or file of the index.
  const std::string nul = tree + "/sub" + std::string(1, '\0') + "/f.txt";
  const std::string refused = "a path holds a NUL character";
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"scan_path", {{"path", nul}}},
      {"locate_path", {{"path", nul}}},
      {"find_empty_dirs", {{"path", nul}}},
      {"open_path", {{"path", nul}}},
      {"reveal_path", {{"path", nul}}},
      {"audit_folder", {{"path", nul}, {"ignoreDotfiles", false}}},
      {"cloud_offline", {{"roots", {tree, nul}}}},
      {"delete_paths", {{"paths", {nul}}}},
      {"trash_collected", {{"paths", {nul}}, {"vouched", {nul}}, {"copies", nlohmann::json::array()}, {"copyOf", nlohmann::json::array()}}},
      {"add_exclude", {{"term", nul}}},
  };
  for (const auto& [command, args] : calls) {
    CommandReply reply = invoke_command(app, program_commands(), "main", command, *CommandArgs::parse(args.dump()));
    ASSERT_FALSE(reply.ok()) << command << ": " << *reply;
    if (std::string_view(command) == "delete_paths" || std::string_view(command) == "trash_collected") {
      EXPECT_EQ(reply.error(), "delete refused: " + refused + " — nothing was moved to the trash") << command;
    } else {
      EXPECT_EQ(reply.error(), refused) << command;
    }
  }
  EXPECT_TRUE(starter.started.empty());
  EXPECT_TRUE(file_manager.calls.empty());
  EXPECT_EQ(app.state().volumes.lock()->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(tree + "/sub/f.txt"));
  app.wait_background_threads();
}

TEST(Dispatcher, OptionalArgumentsTakeNullAndAbsenceAlike) {
  const char* payloads[] = {R"({"a":null})", "{}", "[]", "17"};
  for (const char* payload : payloads) {
    CommandArgs args = *CommandArgs::parse(payload);
    ArgReader reader("cmd", args);
    EXPECT_EQ(reader.opt_u64("a"), std::nullopt) << payload;
    EXPECT_TRUE(reader.ok()) << payload;
  }
  CommandArgs given = *CommandArgs::parse(R"({"a":18446744073709551615,"c":"\u00e9","l":[1,4294967295]})");
  ArgReader reader("cmd", given);
  EXPECT_EQ(reader.opt_u64("a"), 18446744073709551615ull);
  EXPECT_EQ(reader.character("c"), U'\u00e9');
  EXPECT_EQ(reader.opt_u32_list("l"), (std::vector<uint32_t>{1, 4294967295u}));
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.opt_u32("a"), std::nullopt);
  EXPECT_FALSE(reader.ok());
}

// After the first failed read every read answers its zero value without looking
// at its key, so the first error stays the reply whatever the later keys hold.
TEST(Dispatcher, FirstArgumentErrorStays) {
  const std::string nul_path = std::string("/a") + '\0';
  CommandArgs args = CommandArgs::from_json(nlohmann::json{
      {"p", nul_path}, {"n", -1}, {"t", "x"}, {"b", true}, {"l", nlohmann::json::array({1})}, {"o", 7}, {"c", "d"}});
  ArgReader reader("cmd", args);
  EXPECT_EQ(reader.path("p"), "");
  EXPECT_EQ(reader.u64("n"), 0u);
  EXPECT_EQ(reader.text("t"), "");
  EXPECT_FALSE(reader.boolean("b"));
  EXPECT_EQ(reader.u32_list("l"), std::vector<uint32_t>{});
  EXPECT_EQ(reader.opt_u64("o"), std::nullopt);
  EXPECT_EQ(reader.character("c"), U'\0');
  EXPECT_EQ(reader.u32("missing"), 0u);
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->message, "a path holds a NUL character");

  CommandArgs raw = CommandArgs::raw_bytes();
  ArgReader raw_reader("cmd", raw);
  EXPECT_EQ(raw_reader.opt_text("a"), std::nullopt);
  EXPECT_EQ(raw_reader.u32("b"), 0u);
  ASSERT_TRUE(raw_reader.error());
  EXPECT_EQ(raw_reader.error()->message,
            "invalid args `a` for command `cmd`: expected a value for key a but the call used a bytes payload");
}

// The program's whole command list: a command whose area forgets to register it,
// or registers it with another mode, fails here.
TEST(Dispatcher, ProgramTableHoldsEveryCommandWithItsMode) {
  using enum RunMode;
  const std::map<std::string_view, RunMode> expected = {
      {"search", Task}, {"quick_search", Task}, {"sort_results", Task}, {"fetch_results", Task}, {"scan_drive", Task},
      {"scan_path", Task}, {"forget_volume", Main}, {"has_caches", Main}, {"list_indexed", Main},
      {"list_volumes", Main}, {"is_elevated", Main}, {"helper_running", Main}, {"cloud_offline", Main},
      {"platform_info", Main}, {"full_disk_access", Main}, {"open_fda_settings", Main}, {"pick_folder", Task},
      {"open_path", Main}, {"reveal_path", Main}, {"list_excludes", Main}, {"add_exclude", Main},
      {"remove_exclude", Main}, {"get_keeper_rules", Main}, {"set_keeper_rules", Main}, {"hide_spotlight", Main},
      {"restart_app", Main}, {"relaunch_elevated", Main}, {"quit_app", Main}, {"get_launch_at_login", Main},
      {"set_launch_at_login", Main}, {"check_update", Task}, {"install_update", Task},
      {"helper_install", Task}, {"set_space_gen", Main}, {"list_dir", Task}, {"dir_tree", Task}, {"top_files", Task},
      {"result_map", Task}, {"locate_path", Main}, {"find_empty_dirs", Main}, {"delete_paths", Main},
      {"content_search", Task}, {"content_cancel", Main}, {"find_duplicates", Task}, {"hash_paths", Task},
      {"audit_folder", Task}, {"audit_cancel", Main}, {"trash_collected", Task},
  };
  const CommandTable& table = program_commands();
  for (const auto& [name, mode] : expected) {
    const CommandSpec* spec = table.find(name);
    ASSERT_NE(spec, nullptr) << name << " is not registered";
    EXPECT_EQ(spec->mode, mode) << name;
  }
  for (const auto& spec : table.specs()) EXPECT_TRUE(expected.contains(spec.name)) << spec.name << " is no command";
  const CommandTable fresh = build_program_commands();
  EXPECT_TRUE(fresh.problems().empty()) << fresh.problems().front();
}

TEST(Dispatcher, TaskCommandsReplyFromAWorker) {
  AppHandle app = AppHandle::create();
  std::promise<std::thread::id> replied_on;
  auto future = replied_on.get_future();
  ASSERT_TRUE(invoke_handler(app, program_commands(), "spotlight", "pick_folder", CommandArgs(), [&](CommandReply r) {
    EXPECT_EQ(*r, "null");
    replied_on.set_value(std::this_thread::get_id());
  }));
  EXPECT_NE(future.get(), std::this_thread::get_id());

  bool answered = false;
  EXPECT_TRUE(invoke_handler(app, program_commands(), "main", "platform_info", CommandArgs(), [&](CommandReply) { answered = true; }));
  EXPECT_TRUE(answered);  // main mode: answered before the call returns
  EXPECT_FALSE(invoke_handler(app, program_commands(), "main", "nope", CommandArgs(), [](CommandReply) { FAIL() << "answered"; }));
}

// A task lets go of the application before it answers, so a caller that drops
// its handle on the answer (invoke_command's callers, before they end) holds
// the last one: the application ends on the caller's thread, which joins the
// workers, and no worker is left running detached past the caller's end.
TEST(Dispatcher, TaskLetsGoOfTheApplicationBeforeItAnswers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false, go_on = false, app_ended = false, drop_returned = false;
  auto note = [&](bool& flag) {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  };
  auto await = [&](auto done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  };
  // The desktop goes first when the application ends, before its pools are joined.
  struct EndProbe final : RunningDesktop {
    std::function<void()> on_end;
    ~EndProbe() override { on_end(); }
  };

  CommandTable table;
  table.add({"answer", RunMode::Task, [](const AppHandle&, const CommandArgs&) -> CommandReply { return std::string("1"); }});
  std::optional<AppHandle> app = AppHandle::create();
  auto probe = std::make_shared<EndProbe>();
  probe->on_end = [&] { note(app_ended); };
  app->set_desktop(std::move(probe));
  ASSERT_TRUE(invoke_handler(*app, table, "main", "answer", CommandArgs(), [&](CommandReply reply) {
    EXPECT_EQ(*reply, "1");
    note(answered);
    await([&] { return go_on; });  // the worker stays in its answer until the caller has dropped its handle
  }));
  await([&] { return answered; });
  std::thread dropper([&] {
    app.reset();
    note(drop_returned);
  });
  // The caller's handle was the last: the application ends at once (and its
  // end waits for the worker, still in its answer). A handle the task kept
  // would let the drop return with the application alive.
  await([&] { return app_ended || drop_returned; });
  EXPECT_TRUE(app_ended) << "the task still held the application when it answered";
  note(go_on);
  dropper.join();
  await([&] { return app_ended; });  // ended on the worker otherwise: wait for it before these go
}

}  // namespace
}  // namespace vorlisk
