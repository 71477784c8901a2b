// The view commands through the dispatcher: argument reading, the state members
// they use, and their replies.
#include "views/commands/views_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/registry.h"
#include "query/query_state.h"
#include "views/space_view_state.h"
#include "scan/drive_scan.h"

#include "support/app_fixture.h"
#include "support/command_fixture.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// GoogleTest builds a new fixture object for each test, so the app, its cached views and its
// generation start afresh and nothing set by one test reaches the next.
class ViewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto volumes = app.state().volumes.lock();
    // Where a file has two figures, the first is its length and the second its size on disk. The
    // views report the second, so big.bin shows as 4096 and not 10, and the drive totals 4096 +
    // 2048 = 6144.
    volumes->emplace(1, make_index("C:", {dir(10, ROOT_FRN, "Data"), file(20, 10, "big.bin", 10, 4096), dir(11, 10, "empty"),
                                          file(21, ROOT_FRN, "a.txt", 3, 2048)}));
  }

 public:
  // Takes the JSON text through the same parsing and dispatch as a real command, so wrong
  // arguments come back as an error reply. It is public because listed_tree, a free function,
  // calls it too.
  CommandReply call(std::string_view name, std::string_view json) {
    Result<CommandArgs> args = CommandArgs::parse(json);
    EXPECT_TRUE(args.ok());
    return invoke_command(app, table, "main", name, std::move(args).value());
  }
  AppHandle app = make_app();
  CommandTable table = table_with({register_views_commands});
};

TEST_F(ViewCommands, ArgumentsAndGeneration) {
  EXPECT_TRUE(table.problems().empty());
  // A number written with a fraction is refused even when its value is whole: 1.0 is not read as
  // volume 1.
  EXPECT_EQ(call("list_dir", R"({"vol":1.0})").error(),
            "invalid args `vol` for command `list_dir`: invalid type: floating point `1.0`, expected u32");
  EXPECT_FALSE(call("list_dir", R"({"vol":-1})").ok());
  EXPECT_EQ(call("dir_tree", R"({"vol":1,"depth":2})").error(), "command dir_tree missing required key perNode");
  // A null frn counts as absent and lists the root, which answers as frn 5.
  const CommandReply plain = call("list_dir", R"({"vol":1,"frn":null})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->substr(0, 44), R"({"vol":1,"frn":5,"path":"C:","total":6144,"i)");
  EXPECT_EQ(*call("set_space_gen", R"({"gen":5})"), "null");
  // The generation only rises: 3 after 5 is still answered with null, but the stored value stays
  // 5.
  EXPECT_EQ(*call("set_space_gen", R"({"gen":3})"), "null");
  EXPECT_EQ(app.state().areas.get<SpaceViewState>().space_gen.load(), 5u);
  // Generation 4 is below the stored 5, so the request is refused. The minBytes of 0 still counts
  // as a filter, which is what makes this call build the filtered view checked next.
  EXPECT_EQ(call("list_dir", R"({"vol":1,"gen":4,"minBytes":0})").error(), "superseded");
  // built before the check, kept
  EXPECT_TRUE(app.state().areas.get<SpaceViewState>().filtered_view.lock()->has_value());
  EXPECT_EQ(call("dir_tree", R"({"vol":9,"depth":1,"perNode":4})").error(), "volume not scanned");
}

TEST_F(ViewCommands, Replies) {
  EXPECT_EQ(*call("top_files", R"({"vol":1,"count":1})"),
            R"([{"path":"C:\\Data\\big.bin","is_dir":false,"size":4096,"mtime_ms":1}])");
  // The largest files of one folder: only those below it.
  EXPECT_EQ(*call("top_files", R"({"vol":1,"count":5,"frn":11})"), "[]");
  EXPECT_EQ(*call("top_files", R"({"vol":1,"count":5,"frn":10})"),
            R"([{"path":"C:\\Data\\big.bin","is_dir":false,"size":4096,"mtime_ms":1}])");
  // The typed path is matched loosely: outer spaces, letter case, slash direction and a trailing
  // slash make no difference. The reply is the volume followed by the folder's frn.
  EXPECT_EQ(*call("locate_path", R"({"path":" c:/data/ "})"), "[1,10]");
  // The root of a volume is answered with null in place of its frn.
  EXPECT_EQ(*call("locate_path", R"({"path":"C:\\"})"), "[1,null]");
  EXPECT_EQ(*call("find_empty_dirs", R"({"path":"C:\\Data"})"), R"(["C:\\Data\\empty"])");
  EXPECT_EQ(call("result_map", "{}").error(), "no files in the results to map");
  {
    // The block ends the volumes lock before result_map is called. A hit holds a record position,
    // not an frn, so record_of has to translate 20 first.
    auto volumes = app.state().volumes.lock();
    app.state().areas.get<QueryState>().results.lock()->hits = {Hit{1, record_of(volumes->at(1), 20)}};
  }
  const CommandReply map = call("result_map", "{}");
  ASSERT_TRUE(map.ok()) << map.error();
  // The map is rooted at Data (frn 10), the folder of the only hit, and not at the drive.
  EXPECT_EQ(map->substr(0, 50), R"({"files":1,"bytes":4096,"root":{"frn":10,"name":"D)");
  const CommandReply tree = call("dir_tree", R"({"vol":1,"depth":1,"perNode":4,"byAge":true})");
  ASSERT_TRUE(tree.ok());
  // rfind with position 0 matches at the start only, so this is a prefix test; the reply is
  // printed if it fails.
  EXPECT_EQ(tree->rfind(R"({"frn":5,"name":"C:","is_dir":true,"size":6144,"mtime_ms":0,)", 0), 0u) << *tree;
}

TEST_F(ViewCommands, DeletePaths) {
  TempDir tmp;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  // The trash folder is looked up through this variable, so the deletion lands in the temporary
  // folder and not in the user's own trash. The earlier value is kept as an optional to tell unset
  // from empty when it is put back.
  setenv("XDG_DATA_HOME", (tmp.path() + "/xdg").c_str(), 1);
  fs::create_directories(tmp.path() + "/loc/sub");
  std::ofstream(tmp.path() + "/loc/sub/f.txt") << "12345";
  app.state().volumes.lock()->emplace(
      2, make_index(tmp.path() + "/loc", {dir(10, ROOT_FRN, "sub"), file(20, 10, "f.txt", 5)}));
  // A search hit on the location about to be emptied; the deletion has to drop it from the results
  // as well.
  app.state().areas.get<QueryState>().results.lock()->hits = {Hit{2, 0}};
  // The valid path comes first on purpose: the wildcard in the second must refuse the whole
  // request before the first is moved.
  const std::string wild = R"({"paths":[")" + tmp.path() + R"(/loc/sub","C:\\Data\\*"]})";
  EXPECT_EQ(call("delete_paths", wild).error(),
            "delete refused: C:\\Data\\* holds a wildcard character — nothing was moved to the trash");
  EXPECT_TRUE(fs::exists(tmp.path() + "/loc/sub/f.txt"));
  EXPECT_EQ(*call("delete_paths", R"({"paths":[]})"), "0");
  // A trailing slash is accepted. The reply counts the items asked for, so a folder with a file in
  // it is 1.
  EXPECT_EQ(*call("delete_paths", R"({"paths":[")" + tmp.path() + R"(/loc/sub/"]})"), "1");
  EXPECT_FALSE(fs::exists(tmp.path() + "/loc/sub"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/xdg/Trash/files/sub/f.txt"));
  EXPECT_TRUE(app.state().areas.get<QueryState>().results.lock()->hits.empty());
  EXPECT_EQ(app.state().volumes.lock()->at(2).files, 0u);
  if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

// The listing of every folder of the index, as (name, is_dir) per folder path,
// walked downwards from the root by the frns the listings answer.
std::map<std::string, std::set<std::pair<std::string, bool>>> listed_tree(ViewCommands& t, VolumeId vol,
                                                                        const std::string& extra) {
  // Folders wait on a stack, and each listing supplies the frns of the next ones. `extra` is
  // pasted into the JSON object as it is, so it must be empty or begin with a comma.
  std::map<std::string, std::set<std::pair<std::string, bool>>> out;
  std::vector<uint64_t> folders{ROOT_FRN};
  while (!folders.empty()) {
    const uint64_t frn = folders.back();
    folders.pop_back();
    const CommandReply reply =
        t.call("list_dir", R"({"vol":)" + std::to_string(vol) + R"(,"frn":)" + std::to_string(frn) + extra + "}");
    if (!reply.ok()) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand and the
      // partial tree returned.
      ADD_FAILURE() << reply.error();
      return out;
    }
    const nlohmann::json listing = nlohmann::json::parse(*reply);
    // Indexing creates the entry even when the folder has no items, so empty folders take part in
    // the comparison.
    auto& items = out[listing["path"].get<std::string>()];
    for (const auto& item : listing["items"]) {
      items.emplace(item["name"].get<std::string>(), item["is_dir"].get<bool>());
      if (item["is_dir"].get<bool>()) folders.push_back(item["frn"].get<uint64_t>());
    }
  }
  return out;
}

std::map<std::string, std::set<std::pair<std::string, bool>>> disk_tree(const fs::path& root) {
  std::map<std::string, std::set<std::pair<std::string, bool>>> out;
  // The root gets its entry up front, as line by line the walk below yields only what lies under
  // it.
  out[root.string()];
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().parent_path().string()].emplace(e.path().filename().string(), e.is_directory());
    if (e.is_directory()) out[e.path().string()];
  }
  return out;
}

// A rescan with as many entries as before (a folder renamed), and a deletion,
// must show in every view at once, whatever the views cached before.
TEST_F(ViewCommands, ViewsFollowRescansAndDeletions) {
  TempDir tmp;
  // Paths are compared as text later, so links in the temporary path are resolved first.
  const fs::path root = fs::canonical(tmp.path());
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  const fs::path loc = root / "loc";
  fs::create_directories(loc / "alpha" / "inner");
  fs::create_directories(loc / "omega" / "hollow");
  std::ofstream(loc / "alpha" / "a1.txt") << std::string(3000, 'a');
  std::ofstream(loc / "alpha" / "inner" / "a2.txt") << std::string(2000, 'a');
  std::ofstream(loc / "middle.txt") << std::string(1000, 'm');
  std::ofstream(loc / "omega" / "o1.txt") << std::string(500, 'o');
  RecordingLineSink lines;
  VolumeId vol = 0;
  // Scans the location and registers the result, as a first scan or a rescan. `vol` is taken anew
  // each time, so later calls address the index just registered.
  const auto scan = [&] {
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(loc.string(), progress);
    ASSERT_TRUE(index.ok()) << index.error();
    vol = register_volume(app.state(), std::move(index).value(), lines).vol;
  };
  // The fixture put its drive into the map directly, without register_volume, so the counter is
  // moved past it here.
  app.state().next_volume_id = 2;  // vol 1 is the fixture's drive
  scan();
  const std::string by_age = R"(,"byAge":true)", filtered = R"(,"minBytes":0)";
  EXPECT_EQ(listed_tree(*this, vol, ""), disk_tree(loc));
  EXPECT_EQ(listed_tree(*this, vol, by_age), disk_tree(loc));
  // With these braces, a pair whose first part is a string becomes a JSON object, while a single
  // string becomes an array of one.
  EXPECT_EQ(*call("find_empty_dirs", nlohmann::json{{"path", loc.string()}}.dump()),
            nlohmann::json{(loc / "omega" / "hollow").string()}.dump());
  // A file written after the scan: the folder is listed again and no longer offered.
  std::ofstream(loc / "omega" / "hollow" / "late.txt") << "late";
  EXPECT_EQ(*call("find_empty_dirs", nlohmann::json{{"path", loc.string()}}.dump()), "[]");
  fs::remove(loc / "omega" / "hollow" / "late.txt");
  fs::create_directory_symlink(loc / "alpha", loc / "omega" / "hollow" / "link");
  // A link is an entry too, so a folder holding nothing else is not offered as empty.
  EXPECT_EQ(*call("find_empty_dirs", nlohmann::json{{"path", loc.string()}}.dump()), "[]");
  fs::remove(loc / "omega" / "hollow" / "link");

  // The same number of entries, other names: "alpha" sorts after "omega" now.
  fs::rename(loc / "alpha", loc / "zeta");
  fs::rename(loc / "omega" / "hollow", loc / "omega" / "deep");
  scan();
  EXPECT_EQ(listed_tree(*this, vol, ""), disk_tree(loc));
  EXPECT_EQ(listed_tree(*this, vol, by_age), disk_tree(loc));
  EXPECT_EQ(*call("find_empty_dirs", nlohmann::json{{"path", loc.string()}}.dump()),
            nlohmann::json{(loc / "omega" / "deep").string()}.dump());
  // Fills the filtered view before the deletion, so that the same request afterwards would show a
  // stale copy.
  const CommandReply before = call("list_dir", R"({"vol":)" + std::to_string(vol) + filtered + "}");
  ASSERT_TRUE(before.ok()) << before.error();
  // Sizes on disk: the files' allocated blocks.
  const auto on_disk = [&](std::initializer_list<fs::path> files) {
    uint64_t bytes = 0;
    for (const fs::path& f : files) {
      struct stat st{};
      EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
      // st_blocks counts units of 512 bytes, whatever the block size of the file system.
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
  };
  const fs::path a1 = loc / "zeta" / "a1.txt", middle = loc / "middle.txt", o1 = loc / "omega" / "o1.txt";
  const uint64_t kept = on_disk({a1, middle, o1});
  // Under a size filter only files count, not the folders' own blocks. If each of the four files
  // takes 8 blocks, `kept` is 12288 and this total 16384; once inner is deleted it must be 12288.
  EXPECT_EQ(nlohmann::json::parse(*before)["total"].get<uint64_t>(), kept + on_disk({loc / "zeta" / "inner" / "a2.txt"}));

  // A deletion marks entries without adding any: the filtered view follows it.
  const std::string gone = nlohmann::json{{"paths", {(loc / "zeta" / "inner").string()}}}.dump();
  EXPECT_EQ(*call("delete_paths", gone), "1");
  const CommandReply after = call("list_dir", R"({"vol":)" + std::to_string(vol) + filtered + "}");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(nlohmann::json::parse(*after)["total"].get<uint64_t>(), kept);
  EXPECT_EQ(listed_tree(*this, vol, by_age), disk_tree(loc));
  if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vorlisk
