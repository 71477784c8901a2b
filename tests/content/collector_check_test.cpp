// trash_collected: the Collector's set judged as one just before it goes to the
// Trash, on real trees indexed by walks, with a trash that records what it is
// given: folders that vouch for each other, a copy in a home's Trash, a keeper
// rewritten at the same size, a copy replaced after the audit, a file written
// into an empty folder after the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "content/commands/content_commands.h"
#include "platform/desktop_session.h"
#include "support/app_fixture.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

CommandReply call(const AppHandle& app, std::string_view name, const json& args) {
  static const CommandTable table = testing::table_with({register_content_commands});
  return invoke_command(app, table, "main", name, *CommandArgs::parse(args.dump()));
}

// Records what it is given and moves nothing.
struct RecordingTrash final : LinuxDesktopSession {
  mutable std::vector<std::string> moved;
  Result<TrashedItem> move_to_trash(const TrashRequest& request) const override {
    moved.push_back(request.path);
    return TrashedItem{};
  }
};

class CollectorCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.platform = std::make_shared<testing::TestPlatform>(PlatformSeams{.desktop = trash_});
    app_ = AppHandle::create(std::move(options));
  }
  std::string at(const std::string& rel) const { return (base_ / rel).string(); }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel, std::ios::binary) << bytes;
  }
  // The whole tree as one location, scanned now.
  void scan() {
    ScanProgress progress;
    auto walked = walk_tree(base_.string(), progress, *real_platform());
    ASSERT_TRUE(walked.ok()) << walked.error();
    auto volumes = app_.state().volumes.lock();
    volumes->erase(1);
    volumes->emplace(1, build_volume_index(base_.string(), std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK));
  }
  // Collects `paths`; `vouched` by a verdict, `copies` as (item place, copy).
  json collect(const std::vector<std::string>& paths, const std::vector<std::string>& vouched,
               const std::vector<std::pair<uint32_t, std::string>>& copies = {}) {
    json list = json::array(), of = json::array();
    for (const auto& [item, copy] : copies) {
      of.push_back(item);
      list.push_back(copy);
    }
    auto reply = call(app_, "trash_collected", {{"paths", paths}, {"vouched", vouched}, {"copies", list}, {"copyOf", of}});
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? json::parse(*reply) : json();
  }
  static std::vector<std::string> left_paths(const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.at("left")) out.push_back(row.at(0).get<std::string>());
    return out;
  }

  testing::TempDir tmp_;
  const fs::path base_ = fs::path(tmp_.path()) / "home";
  std::shared_ptr<RecordingTrash> trash_ = std::make_shared<RecordingTrash>();
  AppHandle app_ = testing::make_app();
};

// A/photo.jpg equals B/photo.jpg and nothing else holds it: each folder's audit
// says safe because of the other; collected together, both stay.
TEST_F(CollectorCheck, TwoFoldersThatVouchForEachOtherBothStay) {
  put("A/photo.jpg", std::string(4000, 'p'));
  put("B/photo.jpg", std::string(4000, 'p'));
  scan();
  json reply = collect({at("A"), at("B")}, {at("A"), at("B")});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("A"), at("B")}));
  EXPECT_NE(reply["left"][0][1].get<std::string>().find(at("A/photo.jpg") + " has no verified copy outside the Collector"),
            std::string::npos)
      << reply.dump();
  EXPECT_TRUE(trash_->moved.empty());
  // A folder added by hand is part of the set: it vouches for nothing, and goes.
  reply = collect({at("A"), at("B")}, {at("A")});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("A")}));
  EXPECT_EQ(trash_->moved, (std::vector<std::string>{at("B")}));
  // Alone, A holds (the recording trash left B in place; a scan finds it again).
  trash_->moved.clear();
  scan();
  reply = collect({at("A")}, {at("A")});
  EXPECT_TRUE(reply["left"].empty()) << reply.dump();
  EXPECT_EQ(trash_->moved, (std::vector<std::string>{at("A")}));
}

// B is a second location too, through a symbolic link: its photo reached that
// way is still B's, which the user collected by hand; A may not lean on it.
TEST_F(CollectorCheck, ACopyReachedThroughAnotherLocationIsStillInTheSet) {
  put("A/photo.jpg", std::string(4000, 'p'));
  put("B/photo.jpg", std::string(4000, 'p'));
  fs::create_directory_symlink(base_ / "B", fs::path(tmp_.path()) / "again");
  scan();
  {
    const std::string again = (fs::path(tmp_.path()) / "again").string();
    ScanProgress progress;
    auto walked = walk_tree(again, progress, *real_platform());
    ASSERT_TRUE(walked.ok()) << walked.error();
    app_.state().volumes.lock()->emplace(2, build_volume_index(again, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK));
  }
  json reply = collect({at("A"), at("B")}, {at("A")});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("A")})) << reply.dump();
  EXPECT_EQ(trash_->moved, (std::vector<std::string>{at("B")}));
}

// A home with its Trash inside the location: the copy the user deleted earlier
// is no copy, neither found by name nor given as a duplicate's kept copy.
TEST_F(CollectorCheck, ACopyInTheTrashIsNoCopy) {
  const std::string thesis(5000, 't');
  put("docs/thesis.pdf", thesis);
  put(".local/share/Trash/files/thesis.pdf", thesis);
  put(".local/share/Trash/files/renamed.pdf", thesis);
  put(".local/share/Trash/info/thesis.pdf.trashinfo", "[Trash Info]\n");
  scan();
  json reply = collect({at("docs")}, {at("docs")});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("docs")}));
  reply = collect({at("docs/thesis.pdf")}, {at("docs/thesis.pdf")}, {{0, at(".local/share/Trash/files/renamed.pdf")}});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("docs/thesis.pdf")}));
  EXPECT_TRUE(trash_->moved.empty());
}

// After verification the kept copy is rewritten at the same size; after an
// audit the copy elsewhere is replaced. Both are read again at the delete.
TEST_F(CollectorCheck, AVerdictIsConfirmedAtTheDelete) {
  put("dupes/a.bin", std::string(3000, 'a'));
  put("keep/other-name.bin", std::string(3000, 'a'));
  put("old/report.pdf", std::string(6000, 'r'));
  put("backup/report.pdf", std::string(6000, 'r'));
  scan();
  put("keep/other-name.bin", std::string(3000, 'b'));  // rewritten, same size
  put("backup/report.pdf", std::string(6000, 'x'));    // replaced
  json reply = collect({at("dupes/a.bin"), at("old")}, {at("dupes/a.bin"), at("old")}, {{0, at("keep/other-name.bin")}});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("dupes/a.bin"), at("old")}));
  EXPECT_NE(reply["left"][1][1].get<std::string>().find("no longer matches its copy"), std::string::npos) << reply.dump();
  EXPECT_TRUE(trash_->moved.empty());
  // Restored, both hold again; a duplicate's kept copy counts under any name.
  put("keep/other-name.bin", std::string(3000, 'a'));
  put("backup/report.pdf", std::string(6000, 'r'));
  reply = collect({at("dupes/a.bin"), at("old")}, {at("dupes/a.bin"), at("old")}, {{0, at("keep/other-name.bin")}});
  EXPECT_TRUE(reply["left"].empty()) << reply.dump();
  EXPECT_EQ(trash_->moved, (std::vector<std::string>{at("dupes/a.bin"), at("old")}));
}

// A folder empty at the scan gets a file: it is no longer an empty folder.
TEST_F(CollectorCheck, AFileWrittenIntoAnEmptyFolderKeepsIt) {
  fs::create_directories(base_ / "empty" / "inner");
  put("other.txt", "x");
  scan();
  put("empty/inner/late.txt", "written after the scan");
  json reply = collect({at("empty")}, {at("empty")});
  EXPECT_EQ(left_paths(reply), (std::vector<std::string>{at("empty")}));
  EXPECT_NE(reply["left"][0][1].get<std::string>().find(at("empty/inner/late.txt") + " was added or changed"),
            std::string::npos)
      << reply.dump();
  EXPECT_TRUE(trash_->moved.empty());
}

TEST_F(CollectorCheck, Refusals) {
  put("a.txt", "a");
  scan();
  EXPECT_EQ(call(app_, "trash_collected", {{"paths", {at("a.txt")}}, {"vouched", {at("b.txt")}}, {"copies", json::array()}, {"copyOf", json::array()}}).error(),
            "trash_collected: " + at("b.txt") + " is not one of the items");
  EXPECT_EQ(call(app_, "trash_collected", {{"paths", {at("a.txt")}}, {"vouched", json::array()}, {"copies", {"/x"}}, {"copyOf", {3}}}).error(),
            "trash_collected: copyOf names no item");
  EXPECT_FALSE(call(app_, "trash_collected", {{"paths", {at("a.txt")}}, {"vouched", json::array()}, {"copies", {"/x"}}, {"copyOf", json::array()}}).ok());
  EXPECT_TRUE(trash_->moved.empty());
}

}  // namespace
}  // namespace vorlisk
