// The content-analysis commands over an application handle: content_search and
// content_cancel (refusals, narrowing in order, progress, cancel), find_duplicates
// (arguments and scope) and audit_folder / audit_cancel, the last two through
// the dispatcher as the pages call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "content/commands/audit_command.h"
#include "content/commands/content_commands.h"
#include "content/commands/content_search_command.h"
#include "platform/file_access.h"
#include "query/query_state.h"
#include "support/app_fixture.h"
#include "support/command_fixture.h"
#include "support/test_platform.h"
#include "content/file_hash.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

using testing::RecordingSink;
using testing::TempDir;
using testing::dir;
using testing::file;
using testing::make_index;

CommandReply call(const AppHandle& app, std::string_view name, const nlohmann::json& args) {
  static const CommandTable table = testing::table_with({register_content_commands});
  // Through the text, as a page sends it (numbers read back unsigned).
  return invoke_command(app, table, "main", name, *CommandArgs::parse(args.dump()));
}

// A location over a real folder: every entry is also a file on disk.
class AnalysisCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_.file("a.txt")) << "the Needle is here";
    std::ofstream(tmp_.file("b.txt")) << "nothing to see";
    std::ofstream(tmp_.file("c.log")) << "another needle";
    std::filesystem::create_directory(tmp_.file("sub"));
    open_app(std::make_shared<testing::TestPlatform>());
  }
  // A fresh application on `platform` with a fresh sink, holding the location.
  void open_app(std::shared_ptr<const Platform> platform) {
    sink_ = std::make_shared<RecordingSink>();
    AppOptions options;
    options.sink = sink_;
    options.platform = std::move(platform);
    app_ = AppHandle::create(std::move(options));
    auto volumes = app_.state().volumes.lock();
    volumes->emplace(1, make_index(tmp_.path(), files_as_they_are()));
  }
  // The records of the three files with their sizes and times as a scan reads them
  // (the audit holds its folder's listing against them), and the folder "sub".
  std::vector<testing::Entry> files_as_they_are() {
    auto time_of = [&](const char* name) { return real_platform()->files().read_own_size_and_time(tmp_.file(name))->mtime_ms; };
    return {file(100, 5, "a.txt", 18, std::nullopt, time_of("a.txt")), file(101, 5, "b.txt", 14, std::nullopt, time_of("b.txt")),
            file(102, 5, "c.log", 14, std::nullopt, time_of("c.log")), dir(103, 5, "sub")};
  }
  uint32_t record(const char* name) {
    auto volumes = app_.state().volumes.lock();
    const VolumeIndex& index = volumes->at(1);
    for (uint32_t i = 0; i < index.record_count(); ++i)
      if (index.name(i) == name) return i;
    return 0;
  }
  Guarded<ResultSet>& results_slot() { return app_.state().areas.get<QueryState>().results; }
  void set_results(std::vector<Hit> hits) { results_slot().lock()->hits = std::move(hits); }
  std::vector<Hit> results() { return results_slot().lock()->hits; }

  TempDir tmp_;
  std::shared_ptr<RecordingSink> sink_;
  AppHandle app_ = testing::make_app();
};

TEST_F(AnalysisCommands, ContentSearchRefusals) {
  for (const char* text : {"a", "  a  ", "", " \t "})
    EXPECT_EQ(run_content_search(content_context(app_), text, false).error(), "enter at least 2 characters") << text;
  const char* first_search = "Search by name or filters first — content search scans the files matched above.";
  // one character, two bytes
  EXPECT_EQ(run_content_search(content_context(app_), "\xC3\xA9", false).error(), first_search);
  set_results({{1, record("sub")}, {7, 0}, {1, 999}});
  EXPECT_EQ(run_content_search(content_context(app_), "needle", false).error(), first_search);
  EXPECT_EQ(results().size(), 3u);  // unchanged

  set_results(std::vector<Hit>(CONTENT_MAX_FILES + 1, Hit{1, record("a.txt")}));
  EXPECT_EQ(run_content_search(content_context(app_), "needle", false).error(),
            "250001 files is too many to scan — narrow the search with name, ext: or size: filters first.");
  EXPECT_EQ(call(app_, "content_search", {{"text", "ab"}}).error(),
            "command content_search missing required key caseSensitive");
}

TEST_F(AnalysisCommands, ContentSearchNarrowsInOrder) {
  set_results({{1, record("c.log")}, {1, record("sub")}, {1, record("b.txt")}, {1, record("a.txt")}});
  auto reply = call(app_, "content_search", {{"text", "  NEEDLE "}, {"caseSensitive", false}});
  ASSERT_TRUE(reply) << reply.error();
  auto json = nlohmann::json::parse(*reply);
  EXPECT_EQ(json["total"], 2);
  EXPECT_EQ(json["scanned"], 3);
  EXPECT_EQ(json["skipped"], 0);
  EXPECT_EQ(json["skipped_cloud"], 0);
  EXPECT_TRUE(json["elapsed_ms"].is_number());
  EXPECT_EQ(reply->substr(0, 9), "{\"total\":");
  EXPECT_EQ(results(), (std::vector<Hit>{{1, record("c.log")}, {1, record("a.txt")}}));
  // A second search narrows the narrowed set; a search that finds nothing empties it.
  ASSERT_TRUE(call(app_, "content_search", {{"text", "the needle"}, {"caseSensitive", false}}));
  EXPECT_EQ(results(), (std::vector<Hit>{{1, record("a.txt")}}));
  auto none = call(app_, "content_search", {{"text", "the needle"}, {"caseSensitive", true}});
  ASSERT_TRUE(none);
  EXPECT_EQ(nlohmann::json::parse(*none)["total"], 0);
  EXPECT_TRUE(results().empty());
}

TEST_F(AnalysisCommands, ProgressWhileAFileIsInHand) {
  // The raw route cannot be held up from outside, so a waiting attribute read does it.
  struct WaitingAttributes : LinuxFileAccess {
    std::shared_ptr<RecordingSink>* sink = nullptr;
    Result<uint32_t> read_file_attributes(const std::string&) const override {
      EXPECT_TRUE((*sink)->wait_for("content-progress", std::chrono::seconds(60)));
      return 0u;
    }
  };
  auto files = std::make_shared<WaitingAttributes>();
  files->sink = &sink_;
  open_app(std::make_shared<testing::TestPlatform>(PlatformSeams{.files = files}));
  set_results({{1, record("a.txt")}, {1, record("b.txt")}});
  ContentScanOptions options;
  options.workers = 1;
  ASSERT_TRUE(run_content_search(content_context(app_), "needle", false, options));
  auto events = sink_->named("content-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload.substr(0, 8), "{\"done\":");
  EXPECT_NE(events[0].payload.find(",\"hits\":"), std::string::npos);
  EXPECT_NE(events[0].payload.find(",\"total\":2}"), std::string::npos);
}

TEST_F(AnalysisCommands, CancelLeavesTheResultSetAlone) {
  EXPECT_EQ(*call(app_, "content_cancel", nlohmann::json::object()), "null");
  std::ofstream(tmp_.file("d.pdf")) << "not parsed";
  {
    auto volumes = app_.state().volumes.lock();
    IndexRecord rec;
    rec.frn = 104;
    rec.size = 10;
    uint32_t r = volumes->at(1).push_record(rec, "d.pdf");
    volumes->at(1).by_frn.insert_or_assign(104, r);
  }
  std::vector<Hit> before = {{1, record("d.pdf")}, {1, record("a.txt")}};
  set_results(before);
  ContentScanOptions options;
  options.workers = 1;
  options.document = [this](const std::string&, ExtractKind) -> std::optional<std::string> {
    (void)call(app_, "content_cancel", nlohmann::json::object());  // the user cancels mid-scan
    return std::string("needle");
  };
  EXPECT_EQ(run_content_search(content_context(app_), "needle", false, options).error(), "cancelled");
  EXPECT_EQ(results(), before);
  EXPECT_FALSE(*app_.state().areas.get<ContentJobs>().content_cancel_flag.lock());  // cancel emptied the slot
}

TEST_F(AnalysisCommands, FindDuplicatesArgumentsAndScope) {
  {
    auto volumes = app_.state().volumes.lock();
    volumes->emplace(2, make_index("D:", {file(100, 5, "A.TXT", 18)}));
  }
  auto groups = [&](const nlohmann::json& args) {
    auto reply = call(app_, "find_duplicates", args);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  };
  auto all = groups(nlohmann::json::object());
  ASSERT_EQ(all["groups"].size(), 1u);
  EXPECT_EQ(all["groups"][0]["count"], 2);
  EXPECT_EQ(all["scanned"], 4);
  EXPECT_EQ(groups({{"scope", nlohmann::json::array()}})["total_groups"], 1);
  EXPECT_EQ(groups({{"scope", {2}}})["total_groups"], 0);
  EXPECT_EQ(groups({{"scope", {9}}})["scanned"], 0);
  EXPECT_EQ(groups({{"minBytes", 15}, {"includeSystem", nullptr}})["scanned"], 2);
  EXPECT_FALSE(call(app_, "find_duplicates", {{"minBytes", "big"}}));
}

TEST_F(AnalysisCommands, AuditThroughTheDispatcher) {
  EXPECT_EQ(call(app_, "audit_folder", {{"path", "/nowhere"}, {"ignoreDotfiles", false}}).error(),
            "that folder isn't in any scanned location");
  EXPECT_EQ(call(app_, "audit_folder", {{"path", tmp_.file("gone")}, {"ignoreDotfiles", false}}).error(),
            "folder not found in the index — rescan the location");
  EXPECT_FALSE(*app_.state().areas.get<ContentJobs>().audit_cancel_flag.lock());  // failed audits install no flag
  auto reply = call(app_, "audit_folder", {{"path", tmp_.path() + "/"}, {"ignoreDotfiles", true}});
  ASSERT_TRUE(reply) << reply.error();
  auto json = nlohmann::json::parse(*reply);
  EXPECT_EQ(json["total"], 3);
  EXPECT_EQ(json["unique"].size(), 3u);  // no copies anywhere else
  EXPECT_EQ(reply->substr(0, 9), "{\"total\":");
  auto events = sink_->named("audit-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "{\"done\":3,\"total\":3}");
  EXPECT_TRUE(*app_.state().areas.get<ContentJobs>().audit_cancel_flag.lock());
  EXPECT_EQ(*call(app_, "audit_cancel", nlohmann::json::object()), "null");
  EXPECT_FALSE(*app_.state().areas.get<ContentJobs>().audit_cancel_flag.lock());
}

// The folder "sub" cannot be listed now (refused through the platform, since a
// test run as root reads any folder): the audit is not safe, whatever it found.
TEST_F(AnalysisCommands, AuditOfATreeWithAFolderThatCannotBeListedIsNotSafe) {
  struct RefusingFolder : LinuxFileAccess {
    std::string denied;
    bool folder_listable(const std::string& path) const override { return path != denied; }
  };
  auto files = std::make_shared<RefusingFolder>();
  const std::string denied = tmp_.file("sub");
  files->denied = denied;
  AppOptions options;
  options.platform = std::make_shared<testing::TestPlatform>(PlatformSeams{.files = files});
  AppHandle app = AppHandle::create(std::move(options));
  app.state().volumes.lock()->emplace(1, make_index(tmp_.path(), files_as_they_are()));
  auto reply = call(app, "audit_folder", {{"path", tmp_.path()}, {"ignoreDotfiles", false}});
  ASSERT_TRUE(reply) << reply.error();
  auto json = nlohmann::json::parse(*reply);
  EXPECT_EQ(json["total"], 3);  // the files; the folder is none of them
  EXPECT_EQ(json["covered"], 0);
  EXPECT_EQ(json["lost"], nlohmann::json::array());
  EXPECT_EQ(json["unscanned"], nlohmann::json::array({denied}));
}

// A file whose content is online-only by the platform's attributes (and only by
// them: on disk it is a plain file) is never read by any content command.
TEST_F(AnalysisCommands, EveryContentCommandTakesTheFileAttributesFromThePlatform) {
  struct CloudFile : LinuxFileAccess {
    std::string cloud;
    Result<uint32_t> read_file_attributes(const std::string& path) const override {
      if (path == cloud) return ATTR_RECALL_ON_DATA_ACCESS;
      return LinuxFileAccess::read_file_attributes(path);
    }
  };
  auto files = std::make_shared<CloudFile>();
  const std::string cloud = tmp_.file("a.txt");
  files->cloud = cloud;
  open_app(std::make_shared<testing::TestPlatform>(PlatformSeams{.files = files}));

  set_results({{1, record("a.txt")}, {1, record("c.log")}});
  auto searched = call(app_, "content_search", {{"text", "needle"}, {"caseSensitive", false}});
  ASSERT_TRUE(searched) << searched.error();
  auto search = nlohmann::json::parse(*searched);
  EXPECT_EQ(search["skipped_cloud"], 1);
  EXPECT_EQ(search["scanned"], 1);
  EXPECT_EQ(results(), (std::vector<Hit>{{1, record("c.log")}}));

  // With no copy to vouch for it, an online-only file is lost, not unique.
  auto audited = call(app_, "audit_folder", {{"path", tmp_.path()}, {"ignoreDotfiles", false}});
  ASSERT_TRUE(audited) << audited.error();
  auto audit = nlohmann::json::parse(*audited);
  EXPECT_EQ(audit["lost"], nlohmann::json::array({cloud}));
  EXPECT_EQ(audit["unique"].size(), 2u);

  auto hashed = nlohmann::json::parse(*call(app_, "hash_paths", {{"paths", {cloud}}}));
  EXPECT_EQ(hashed, nlohmann::json::array({nlohmann::json::array({cloud, "", ONLINE_ONLY_TEXT})}));
}

// Hard links are one file under several names: deleting one frees nothing.
TEST_F(AnalysisCommands, HardLinksAreNoDuplicatesOfEachOther) {
  namespace fs = std::filesystem;
  TempDir tree;
  const fs::path base = tree.path();
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directory(base / d);
  std::ofstream(base / "a" / "linked.bin") << std::string(4000, 'x');
  fs::create_hard_link(base / "a" / "linked.bin", base / "b" / "linked.bin");
  std::ofstream(base / "c" / "photo.jpg") << std::string(5000, 'p');
  fs::create_hard_link(base / "c" / "photo.jpg", base / "b" / "photo.jpg");
  fs::copy_file(base / "c" / "photo.jpg", base / "d" / "photo.jpg");  // a real second copy
  ScanProgress progress;
  auto scan = walk_tree(base.string(), progress, *real_platform());
  ASSERT_TRUE(scan.ok()) << scan.error();
  {
    auto volumes = app_.state().volumes.lock();
    volumes->clear();
    volumes->emplace(1, build_volume_index(base.string(), std::move(*scan), Stopwatch(*real_clock()),
                                           METHOD_WALK));
  }
  auto reply = call(app_, "find_duplicates", nlohmann::json::object());
  ASSERT_TRUE(reply) << reply.error();
  auto json = nlohmann::json::parse(*reply);
  ASSERT_EQ(json["groups"].size(), 1u);
  EXPECT_EQ(json["groups"][0]["name"], "photo.jpg");
  EXPECT_EQ(json["groups"][0]["count"], 2);  // two files, whichever names they have
  EXPECT_EQ(json["groups"][0]["reclaimable"], 5000);
  // Each copy says which file it is: the two names of the linked one share theirs.
  std::map<std::string, std::string> identity;
  for (const auto& f : json["groups"][0]["files"]) identity[f["path"].get<std::string>()] = f.value("identity", "");
  ASSERT_EQ(identity.size(), 3u);
  EXPECT_FALSE(identity[(base / "c" / "photo.jpg").string()].empty());
  EXPECT_EQ(identity[(base / "c" / "photo.jpg").string()], identity[(base / "b" / "photo.jpg").string()]);
  EXPECT_NE(identity[(base / "c" / "photo.jpg").string()], identity[(base / "d" / "photo.jpg").string()]);
  EXPECT_EQ(json["total_groups"], 1);
  EXPECT_EQ(json["total_reclaimable"], 5000);
}

}  // namespace
}  // namespace vorlisk
