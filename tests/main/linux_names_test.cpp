// Names as this machine's file systems have them, end to end through the
// program's commands on real folders: names are bytes, compared exactly and
// never case-folded under a POSIX root, and a name that is not UTF-8 keeps its
// bytes, so such a file is found, hashed and trashed like any other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/program_commands.h"
#include "app/dispatcher.h"
#include "main/program_calls.h"
#include "support/app_fixture.h"
#include "text/text.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDataDir;

// The bytes of a name or path in the text form the commands carry.
std::string text_of(const std::string& bytes) { return from_system_bytes(bytes); }

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

class LinuxNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg) saved_xdg_ = xdg;
    setenv("XDG_DATA_HOME", xdg_home().c_str(), 1);
    fs::create_directories(tree());
  }
  void TearDown() override {
    if (saved_xdg_) {
      setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  std::string tree() const { return data_.path() + "/tree"; }
  std::string xdg_home() const { return data_.path() + "/xdg"; }

  CommandReply call(std::string_view name, const json& args) { return testing::call_program(app_, name, args); }
  json ok(std::string_view name, const json& args) { return testing::program_ok(app_, name, args); }
  uint32_t scan_tree() { return ok("scan_path", {{"path", tree()}})["vol"].get<uint32_t>(); }

  // The paths of every hit of `query`, in the reply's order.
  std::vector<std::string> search(const std::string& query) { return testing::searched_paths(app_, query); }

  // The name of the record that locate_path answers for `path`.
  std::string located_name(uint32_t vol, const std::string& path) {
    const json at = ok("locate_path", {{"path", path}});
    EXPECT_EQ(at[0].get<uint32_t>(), vol) << path;
    if (!at[1].is_number()) return "(the root)";
    auto volumes = app_.state().volumes.lock();
    const VolumeIndex& index = volumes->at(vol);
    const uint32_t* i = index.by_frn.find(at[1].get<Frn>());
    return i ? std::string(index.name(*i)) : "(none)";
  }

  // The live names of the index directly below its root.
  std::set<std::string> live_top_names(uint32_t vol) {
    auto volumes = app_.state().volumes.lock();
    const VolumeIndex& index = volumes->at(vol);
    std::set<std::string> names;
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      if (!index.records[i].deleted && index.records[i].parent_frn == ROOT_FRN) names.insert(std::string(index.name(i)));
    }
    return names;
  }

  TempDataDir data_;
  std::optional<std::string> saved_xdg_;
  AppHandle app_ = testing::make_app(nullptr, nullptr, false, nullptr, data_.data_dir());
};

TEST_F(LinuxNames, CaseVariantsAreSeparateEntries) {
  write_file(tree() + "/Readme", "1");
  write_file(tree() + "/readme", "22");
  write_file(tree() + "/README", "333");
  fs::create_directories(tree() + "/Dir");
  write_file(tree() + "/Dir/upper-dir-file", "a");
  fs::create_directories(tree() + "/dir");
  write_file(tree() + "/dir/lower-dir-file", "b");
  const uint32_t vol = scan_tree();

  for (const char* name : {"Readme", "readme", "README", "Dir", "dir"}) {
    EXPECT_EQ(located_name(vol, tree() + "/" + name), name);
    EXPECT_EQ(located_name(vol, tree() + "/" + name + "/"), name);
  }
  EXPECT_EQ(call("locate_path", {{"path", tree() + "/DIR"}}).error(),
            "folder not found in the index — it may have been deleted or moved");

  // Name search still folds case: every spelling is found.
  EXPECT_EQ(search("readme").size(), 3u);

  EXPECT_EQ(ok("delete_paths", {{"paths", {tree() + "/readme", tree() + "/dir"}}}), 2);
  for (const char* kept : {"Readme", "README", "Dir/upper-dir-file"}) EXPECT_TRUE(fs::exists(tree() + "/" + kept)) << kept;
  for (const char* gone : {"readme", "dir"}) EXPECT_FALSE(fs::exists(tree() + "/" + gone)) << gone;
  EXPECT_EQ(live_top_names(vol), (std::set<std::string>{"Dir", "README", "Readme"}));
  EXPECT_EQ(search("dir-file"), (std::vector<std::string>{tree() + "/Dir/upper-dir-file"}));
}

TEST_F(LinuxNames, HidingAFolderHidesExactlyThatFolder) {
  const std::string latin = "\xC3\x86r\xC3\xB8_2558";                            // Ærø_2558
  const std::string cyrillic = "\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2" "3017";  // ОТЧЁТ3017
  for (const std::string& folder : {std::string("CaseDir"), std::string("casedir"), latin, cyrillic}) {
    fs::create_directories(tree() + "/" + folder);
    write_file(tree() + "/" + folder + "/inside", "x");
  }
  scan_tree();
  ASSERT_EQ(search("inside").size(), 4u);

  // The stored term keeps its case, with the trailing separator and blanks gone.
  EXPECT_EQ(ok("add_exclude", {{"term", " " + tree() + "/CaseDir/ "}}), json::array({tree() + "/CaseDir"}));
  EXPECT_EQ(ok("add_exclude", {{"term", tree() + "/" + latin}}).size(), 2u);
  EXPECT_EQ(ok("add_exclude", {{"term", tree() + "/" + cyrillic}}).size(), 3u);
  EXPECT_EQ(search("inside"), (std::vector<std::string>{tree() + "/casedir/inside"}));

  // Sent again in other case, the term names another folder (none here) and is
  // a new entry; it hides nothing more.
  EXPECT_EQ(ok("add_exclude", {{"term", tree() + "/CASEDIR"}}).size(), 4u);
  EXPECT_EQ(search("inside").size(), 1u);
  EXPECT_EQ(ok("remove_exclude", {{"term", tree() + "/CaseDir"}}).size(), 3u);
  std::vector<std::string> both = search("inside");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{tree() + "/CaseDir/inside", tree() + "/casedir/inside"}));
}

TEST_F(LinuxNames, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string invalid = "x\xFF";               // not UTF-8
  const std::string replacement = "x\xEF\xBF\xBD";   // x and U+FFFD, valid UTF-8
  const std::string escape_point = "x\xEF\x9E\x80";  // x and U+F780, valid UTF-8
  write_file(tree() + "/" + invalid, "invalid byte");
  write_file(tree() + "/" + replacement, "replacement character");
  write_file(tree() + "/" + escape_point, "private use character");
  write_file(tree() + "/plain", "invalid byte");
  fs::create_directories(tree() + "/caf\xE9");
  write_file(tree() + "/caf\xE9/inner", "latin-1 folder");
  const uint32_t vol = scan_tree();

  const std::vector<std::string> found = search("x");
  const std::set<std::string> paths(found.begin(), found.end());
  EXPECT_EQ(paths, (std::set<std::string>{text_of(tree() + "/" + invalid), tree() + "/" + replacement,
                                          text_of(tree() + "/" + escape_point)}));
  EXPECT_EQ(search("inner"), (std::vector<std::string>{text_of(tree() + "/caf\xE9/inner")}));
  EXPECT_EQ(located_name(vol, text_of(tree() + "/caf\xE9")), text_of("caf\xE9"));

  // Hashing reads the file the text form names: the same content hashes alike.
  const json hashes = ok("hash_paths", {{"paths", {text_of(tree() + "/" + invalid), tree() + "/plain",
                                                   text_of(tree() + "/" + escape_point),
                                                   text_of(tree() + "/caf\xE9/inner")}}});
  ASSERT_EQ(hashes.size(), 4u);
  std::map<std::string, std::string> hash_of;
  for (const json& row : hashes) {
    EXPECT_EQ(row[2], "") << row[0];
    hash_of[row[0].get<std::string>()] = row[1].get<std::string>();
  }
  EXPECT_FALSE(hash_of[tree() + "/plain"].empty());
  EXPECT_EQ(hash_of[text_of(tree() + "/" + invalid)], hash_of[tree() + "/plain"]);

  // The trash receives the very file, and records its path as bytes.
  EXPECT_EQ(ok("delete_paths", {{"paths", {text_of(tree() + "/" + invalid), text_of(tree() + "/caf\xE9")}}}), 2);
  EXPECT_FALSE(fs::exists(tree() + "/" + invalid));
  EXPECT_FALSE(fs::exists(tree() + "/caf\xE9"));
  EXPECT_TRUE(fs::exists(tree() + "/" + replacement));
  EXPECT_TRUE(fs::exists(xdg_home() + "/Trash/files/" + invalid));
  EXPECT_TRUE(fs::exists(xdg_home() + "/Trash/files/caf\xE9/inner"));
  std::ifstream info(xdg_home() + "/Trash/info/" + invalid + ".trashinfo");
  std::string text((std::istreambuf_iterator<char>(info)), {});
  EXPECT_NE(text.find("Path=" + tree() + "/x%FF\n"), std::string::npos) << text;
  EXPECT_EQ(live_top_names(vol), (std::set<std::string>{replacement, text_of(escape_point), "plain"}));
}

TEST_F(LinuxNames, PathsAreWholeAtAnyDepth) {
  std::string folder = tree();
  for (int level = 0; level < 150; ++level) folder += "/level" + std::to_string(level);
  fs::create_directories(folder);
  write_file(folder + "/deepest-file", "at the bottom");
  const uint32_t vol = scan_tree();
  EXPECT_EQ(search("deepest-file"), (std::vector<std::string>{folder + "/deepest-file"}));
  EXPECT_EQ(located_name(vol, folder + "/deepest-file"), "deepest-file");
  const json hashes = ok("hash_paths", {{"paths", {folder + "/deepest-file"}}});
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0][2], "");
  EXPECT_FALSE(hashes[0][1].get<std::string>().empty());
}

}  // namespace
}  // namespace vorlisk
